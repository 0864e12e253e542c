#include "notify/mail_message.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vmime/contentDispositionField.hpp>
#include <vmime/platforms/posix/posixHandler.hpp>
#include <vmime/vmime.hpp>

#include "base/local_time.h"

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

std::string address_field(const std::string& name, const std::string& value) {
  return field_line(vmime::headerFieldFactory::getInstance()->create(name, value));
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
                         const std::optional<Attachment>& attachment) {
  init_vmime();
  std::lock_guard lock(vmime_lock());
  head_ = address_field("From", from) + text_field("Subject", subject) +
          text_field("X-Priority", priority) + "Date: " + rfc2822_date(date) + "\r\n";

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

std::string MailMessage::text(const std::optional<std::string>& to) const {
  if (!to) return head_ + mime_;
  std::string to_line;
  {
    std::lock_guard lock(vmime_lock());
    to_line = address_field("To", *to);
  }
  return head_ + to_line + mime_;
}

}  // namespace halvik
