#include "notify/mail.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/installation.h"
#include "base/local_time.h"
#include "base/logger.h"
#include "detect/station.h"
#include "notify/mail_message.h"
#include "notify/smtp_client.h"

namespace halvik {

namespace {

constexpr int kAttempts = 3;
constexpr double kRetryWait = 5;
// The plain connection's limit is the station's rule; implicit TLS also needs
// the handshake, so it gets longer.
constexpr std::chrono::seconds kPlainConnectTimeout{10};
constexpr std::chrono::seconds kTlsConnectTimeout{30};

std::string join(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
  return out;
}

std::string read_attachment(const Station& station, const std::string& attach) {
  std::filesystem::path path(attach);
  if (path.is_relative()) path = station.workdir / path;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw MailError("AttachmentError", "cannot open the attachment " + attach);
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) throw MailError("AttachmentError", "cannot read the attachment " + attach);
  return data.str();
}

// Steps 1 to 8 of one attempt; throws on any failure.
SendResult attempt(Station& station, const Config& cfg, const std::string& to,
                   const std::string& subject, const std::string& body, const std::string& attach) {
  MailRecipients recipients = plan_recipients(to, cfg.email_send_sequential);
  AttachmentKind kind = attachment_kind(attach);

  std::optional<MailMessage::Attachment> file;
  if (!attach.empty())
    file = MailMessage::Attachment{kind.content_type, base_name(attach),
                                   read_attachment(station, attach)};
  MailMessage message(cfg.email_from, subject, cfg.email_priority, station.clock.now(), body, file);

  bool implicit_tls = cfg.email_security == "SSL";
  SmtpTimeouts timeouts;
  timeouts.connect = implicit_tls ? kTlsConnectTimeout : kPlainConnectTimeout;
  SmtpClient client(installation_setting("CA_BUNDLE"));
  if (!implicit_tls) print("setting mail server up");
  client.connect(cfg.email_server, cfg.email_port, implicit_tls, timeouts);
  if (!implicit_tls) print("set up mail server");
  client.ehlo();
  if (cfg.email_security == "STARTTLS") {
    print("starting TLS");
    client.starttls();
    print("done starting TLS");
  }
  client.ehlo();
  if (cfg.email_authentication != 0) {
    print("logging in");
    client.login(cfg.email_user, cfg.email_pwd);
    print("logged in");
  }

  std::string via = " via " + cfg.email_server + " on port " + std::to_string(cfg.email_port) +
                    " using " + cfg.email_security + " " + subject + " ";
  if (!recipients.group.empty()) {
    std::vector<std::string> group = recipients.group;
    std::optional<std::string> to_header;
    if (cfg.bcc == 0) {
      to_header = join(group, ", ");
    } else if (cfg.copy_from_email == 1) {
      to_header = cfg.email_from;
      group.push_back(cfg.email_from);
    }
    client.send(cfg.email_user, group, message.text(to_header));
    std::string now = display_time(station.clock.now());
    print(kind.type_word + " Group Email sent to " + join(group, ", ") + via + now);
    station.write_status_line(subject + " " + kind.type_word + " Group Email Sent at " + now +
                              "\n");
  }
  for (const auto& address : recipients.individual) {
    std::optional<std::string> to_header;
    if (cfg.bcc == 0)
      to_header = address;
    else if (cfg.copy_from_email == 1)
      to_header = cfg.email_from;
    client.send(cfg.email_user, {address}, message.text(to_header));
    std::string now = display_time(station.clock.now());
    print(kind.type_word + " Individual Email sent to " + address + via + now);
    station.write_status_line(subject + " " + kind.type_word + " Individual Email Sent at " + now +
                              "\n");
  }
  client.drop();  // no QUIT
  return {1, kind.type_word + " Emails sent succesfully to:\n" + recipients.text};
}

}  // namespace

std::string sms_gateway_domain() {
  return installation_setting("SMS_GATEWAY", kSmsGatewayDomain);
}

std::string mms_gateway_domain() {
  return installation_setting("MMS_GATEWAY", kMmsGatewayDomain);
}

MailRecipients plan_recipients(const std::string& to, const std::string& email_send_sequential) {
  MailRecipients out;
  out.text = to;
  while (!out.text.empty() && out.text.back() == ',') out.text.pop_back();

  std::vector<std::string> list;
  size_t start = 0;
  for (;;) {
    size_t comma = out.text.find(',', start);
    list.push_back(out.text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }

  if (email_send_sequential == "all") {
    out.individual = list;
  } else if (email_send_sequential == "Verizon") {
    std::string sms = sms_gateway_domain(), mms = mms_gateway_domain();
    for (const auto& r : list)
      if (r.find(sms) != std::string::npos || r.find(mms) != std::string::npos)
        out.individual.push_back(r);
  }
  for (const auto& r : out.individual) {
    auto it = std::find(list.begin(), list.end(), r);
    if (it != list.end()) list.erase(it);
  }
  out.group = std::move(list);
  return out;
}

SendResult mail(Station& station, const std::string& to, const std::string& subject,
                const std::string& body, const std::string& attach) {
  std::string kind = "Error", message = "no attempt made";
  int last_attempt = 0;
  for (int n = 1; n <= kAttempts; ++n) {
    // Settings are read afresh, so a corrected setting helps the next attempt.
    std::shared_ptr<const Config> cfg = station.settings.get();
    try {
      return attempt(station, *cfg, to, subject, body, attach);
    } catch (const MailError& e) {
      kind = e.kind();
      message = e.what();
    } catch (const std::exception& e) {
      kind = "InternalError";
      message = e.what();
    } catch (...) {
      kind = "InternalError";
      message = "unknown failure";
    }
    last_attempt = n;
    print_trace("mail, attempt " + std::to_string(n), std::runtime_error(kind + ": " + message));
    print("Email not sent via " + cfg->email_server + " on port " +
          std::to_string(cfg->email_port) + " using " + cfg->email_security + " on attempt " +
          std::to_string(n) + " trying again in five seconds for " + subject);
    wait_sec(station.clock, kRetryWait);
  }
  print("max retries exceeded, failed to send email");
  return {0, kind + "\n" + message + "\n(trace in the log at attempt " +
                 std::to_string(last_attempt) + ")\n While trying to send to:\n" +
                 plan_recipients(to, "none").text};
}

}  // namespace halvik
