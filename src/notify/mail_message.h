#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvik {

// What a recording is sent as, chosen by the last four characters of its
// path (case-sensitive): the type word of the log lines and the content type
// of the attachment.
struct AttachmentKind {
  std::string type_word;     // "Text", "WAV", "MP3" or "AMR"
  std::string content_type;  // "" for "Text"
};
AttachmentKind attachment_kind(std::string_view attach);

// "Tue, 02 Mar 2021 14:05:09 -0500": RFC 2822 date-time in the machine's
// local time with its UTC offset, English day and month names.
std::string rfc2822_date(double epoch_seconds);

// The text after the last "/" of a path.
std::string base_name(std::string_view path);

// One mailbox of an address list as an operator writes it: "Name <address>",
// "\"Name\" <address>" or a bare address.
struct Mailbox {
  std::string name;     // "" when there is none
  std::string address;  // without the angle brackets and surrounding blanks
};
Mailbox parse_mailbox(std::string_view text);

// The header field "<name>: <mailboxes>" (CRLF at the end, folded between
// mailboxes): each address as given, a display name in plain ASCII as it is
// (quoted where it holds characters that need it), any other as MIME encoded
// words in UTF-8. Control characters become blanks, so no text can start a
// header of its own.
std::string address_field(std::string_view name, const std::vector<std::string>& mailboxes);

// "<unique@domain>" for the Message-ID header, `domain` being the sender's:
// `unique` when it is given and made of letters, digits, '.', '-' and '_'
// only (a delivery's id, the same over its retries), else a fresh random one.
std::string new_message_id(std::string_view domain, std::string_view unique = {});

// One e-mail, built once and sent with different To headers. Headers are
// From, Subject, X-Priority, Date and Message-ID, in this order, then the To
// header of each send; non-ASCII text is MIME-encoded. Without attachment the body is
// one text/plain UTF-8 part; with one it is multipart/mixed: the text part
// (Content-Disposition attachment, no file name) and the file in Base64.
class MailMessage {
 public:
  struct Attachment {
    std::string content_type;
    std::string file_name;
    std::string data;
  };

  MailMessage(const std::string& from, const std::string& subject, const std::string& priority,
              double date, const std::string& body, const std::optional<Attachment>& attachment,
              std::string_view message_id = {});

  // The message text (CRLF line ends) with a To header naming the mailboxes
  // of `to`, or without a To header when `to` is empty.
  std::string text(const std::vector<std::string>& to) const;

 private:
  std::string head_;  // From, Subject, X-Priority, Date, Message-ID
  std::string mime_;  // MIME-Version, content headers, empty line, body
};

}  // namespace halvik
