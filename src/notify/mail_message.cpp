#include "notify/mail_message.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <vmime/contentDispositionField.hpp>
#include <vmime/platforms/posix/posixHandler.hpp>
#include <vmime/vmime.hpp>

#include "base/base64.h"
#include "base/local_time.h"
#include "base/text.h"

namespace halvik {

namespace {

// vmime keeps process-wide state (its platform handler, the random source of
// MIME boundaries) that is not made for concurrent use; mails are composed
// by several alert workers at once, so composing takes this lock.
std::mutex& vmime_lock() {
  static std::mutex m;
  return m;
}

void init_vmime() {
  static std::once_flag once;
  std::call_once(once,
                 [] { vmime::platform::setHandler<vmime::platforms::posix::posixHandler>(); });
}

std::string field_line(const std::shared_ptr<vmime::headerField>& field) {
  return field->generate() + "\r\n";
}

std::string text_field(const std::string& name, const std::string& value) {
  auto field = vmime::headerFieldFactory::getInstance()->create(name);
  // Words that are not plain ASCII are MIME-encoded; line breaks become blanks,
  // so no text can start a header of its own.
  field->setValue(*vmime::text::newFromString(value, vmime::charset(vmime::charsets::UTF_8)));
  return field_line(field);
}

// Address headers are built here rather than by vmime, which reads display
// names as US-ASCII (so "Süd" arrives as "S??d") and gives an address
// without a domain this machine's host name.

std::string without_controls(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

bool is_atext_phrase(std::string_view name) {
  static constexpr std::string_view kAtextSpecials = "!#$%&'*+-/=?^_`{|}~ ";
  for (unsigned char c : name)
    if (!std::isalnum(c) && kAtextSpecials.find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  return true;
}

bool is_printable_ascii(std::string_view name) {
  for (unsigned char c : name)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// RFC 2047 "B" encoded words of at most 75 characters. A text too long for
// one is split after a blank where it can be (else between UTF-8
// characters); a reader joins adjacent encoded words without the white space
// between them.
std::vector<std::string> encoded_words(std::string_view text) {
  constexpr size_t kMaxBytes = 45;  // 60 Base64 characters + 12 of framing
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t n = text.size();
    if (n > kMaxBytes) {
      size_t blank = text.rfind(' ', kMaxBytes - 1);
      if (blank != std::string_view::npos && blank > 0) {
        n = blank + 1;
      } else {
        n = kMaxBytes;
        while (n > 1 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
      }
    }
    out.push_back("=?UTF-8?B?" + base64_encode(text.substr(0, n)) + "?=");
    text.remove_prefix(n);
  }
  return out;
}

// A display name as the words of a phrase: words that may stand as they are
// stay readable; a name in plain ASCII that holds other characters is one
// quoted string; runs of other words become encoded words.
std::vector<std::string> name_words(const std::string& name) {
  if (is_printable_ascii(name) && !is_atext_phrase(name)) {
    std::string quoted = "\"";
    for (char c : name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return {quoted + "\""};
  }
  std::vector<std::string> words;
  std::string run;  // words to encode, kept together: readers drop the blanks between encoded words
  auto flush = [&] {
    for (auto& w : encoded_words(run)) words.push_back(std::move(w));
    run.clear();
  };
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find(' ', start);
    if (end == std::string::npos) end = name.size();
    std::string_view word = std::string_view(name).substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    if (is_atext_phrase(word)) {
      flush();
      words.emplace_back(word);
    } else {
      run += (run.empty() ? "" : " ") + std::string(word);
    }
  }
  flush();
  return words;
}

// The words of one mailbox in a header: the name's, then "<address>"; or the
// bare address.
std::vector<std::string> mailbox_words(std::string_view text) {
  Mailbox box = parse_mailbox(without_controls(text));
  if (box.name.empty()) return {box.address};
  std::vector<std::string> words = name_words(box.name);
  words.push_back("<" + box.address + ">");
  return words;
}

// The body's line ends as e-mail wants them (CRLF), whatever the text had.
std::string crlf_lines(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 40);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

void set_text(vmime::body& body, const std::string& text) {
  body.setContents(vmime::make_shared<vmime::stringContentHandler>(crlf_lines(text)),
                   vmime::mediaType(vmime::mediaTypes::TEXT, vmime::mediaTypes::TEXT_PLAIN),
                   vmime::charset(vmime::charsets::UTF_8),
                   vmime::encoding(vmime::encodingTypes::QUOTED_PRINTABLE));
}

std::shared_ptr<vmime::contentDispositionField> attachment_disposition() {
  auto field = vmime::dynamicCast<vmime::contentDispositionField>(
      vmime::headerFieldFactory::getInstance()->create(vmime::fields::CONTENT_DISPOSITION));
  field->setValue(vmime::contentDisposition(vmime::contentDispositionTypes::ATTACHMENT));
  return field;
}

}  // namespace

Mailbox parse_mailbox(std::string_view text) {
  text = trim_blanks(text);
  if (!text.empty() && text.back() == '>') {
    size_t open = text.rfind('<');
    if (open != std::string_view::npos) {
      Mailbox box;
      box.address = std::string(trim_blanks(text.substr(open + 1, text.size() - open - 2)));
      std::string_view name = trim_blanks(text.substr(0, open));
      if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
        name = name.substr(1, name.size() - 2);
        for (size_t i = 0; i < name.size(); ++i) {
          if (name[i] == '\\' && i + 1 < name.size()) ++i;
          box.name += name[i];
        }
      } else {
        box.name = std::string(name);
      }
      return box;
    }
  }
  return {"", std::string(text)};
}

std::string address_field(std::string_view name, const std::vector<std::string>& mailboxes) {
  constexpr size_t kLineWidth = 78;
  std::string out = std::string(name) + ":";
  size_t line_length = out.size();
  for (size_t i = 0; i < mailboxes.size(); ++i) {
    std::vector<std::string> words = mailbox_words(mailboxes[i]);
    if (i + 1 < mailboxes.size()) words.back() += ",";
    for (const auto& word : words) {
      if (line_length > name.size() + 1 && line_length + 1 + word.size() > kLineWidth) {
        out += "\r\n";
        line_length = 0;
      }
      out += " " + word;
      line_length += 1 + word.size();
    }
  }
  return out + "\r\n";
}

std::string new_message_id(std::string_view domain, std::string_view unique) {
  const bool usable =
      !unique.empty() && unique.size() <= 64 &&
      std::all_of(unique.begin(), unique.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
      });
  std::string left(usable ? unique : std::string_view{});
  if (!usable) {
    std::random_device random;
    char fresh[40];
    std::snprintf(fresh, sizeof fresh, "%08x%08x%08x%08x", random(), random(), random(), random());
    left = fresh;
  }
  std::string right = without_controls(domain);
  if (right.empty() || right.find_first_of(" <>@") != std::string::npos) right = "localhost";
  return "<" + left + "@" + right + ">";
}

AttachmentKind attachment_kind(std::string_view attach) {
  if (attach.empty()) return {"Text", ""};
  std::string_view ending = attach.size() >= 4 ? attach.substr(attach.size() - 4) : attach;
  if (ending == ".wav") return {"WAV", "audio/x-wav"};
  if (ending == ".mp3") return {"MP3", "audio/mpeg"};
  return {"AMR", "audio/amr"};
}

std::string rfc2822_date(double epoch_seconds) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  LocalTime t = local_time(epoch_seconds);
  long offset_minutes = t.utc_offset_seconds / 60;
  char sign = offset_minutes < 0 ? '-' : '+';
  offset_minutes = std::labs(offset_minutes);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[t.weekday],
                t.day, months[t.month - 1], t.year, t.hour, t.minute, t.second, sign,
                offset_minutes / 60, offset_minutes % 60);
  return buf;
}

std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

MailMessage::MailMessage(const std::string& from, const std::string& subject,
                         const std::string& priority, double date, const std::string& body,
                         const std::optional<Attachment>& attachment, std::string_view message_id) {
  init_vmime();
  std::lock_guard lock(vmime_lock());
  Mailbox sender = parse_mailbox(from);
  size_t at = sender.address.rfind('@');
  std::string domain = at == std::string::npos ? "" : sender.address.substr(at + 1);
  head_ = address_field("From", {from}) + text_field("Subject", subject) +
          text_field("X-Priority", priority) + "Date: " + rfc2822_date(date) + "\r\n" +
          "Message-ID: " + new_message_id(domain, message_id) + "\r\n";

  vmime::message entity;
  entity.getHeader()->appendField(
      vmime::headerFieldFactory::getInstance()->create(vmime::fields::MIME_VERSION, "1.0"));
  if (!attachment) {
    set_text(*entity.getBody(), body);
  } else {
    auto text = vmime::make_shared<vmime::bodyPart>();
    set_text(*text->getBody(), body);
    text->getHeader()->appendField(attachment_disposition());

    auto file = vmime::make_shared<vmime::bodyPart>();
    file->getBody()->setContents(vmime::make_shared<vmime::stringContentHandler>(attachment->data),
                                 vmime::mediaType(attachment->content_type));
    file->getBody()->setEncoding(vmime::encoding(vmime::encodingTypes::BASE64));
    auto disposition = attachment_disposition();
    disposition->setFilename(
        vmime::word(attachment->file_name, vmime::charset(vmime::charsets::UTF_8)));
    file->getHeader()->appendField(disposition);

    entity.getBody()->appendPart(text);
    entity.getBody()->appendPart(file);
    entity.getBody()->setContentType(
        vmime::mediaType(vmime::mediaTypes::MULTIPART, vmime::mediaTypes::MULTIPART_MIXED));
  }
  mime_ = entity.generate();
}

std::string MailMessage::text(const std::vector<std::string>& to) const {
  if (to.empty()) return head_ + mime_;
  return head_ + address_field("To", to) + mime_;
}

}  // namespace halvik
