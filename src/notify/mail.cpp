#include "notify/mail.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/installation.h"
#include "base/local_time.h"
#include "base/logger.h"
#include "base/text.h"
#include "notify/mail_message.h"
#include "notify/smtp_client.h"

namespace halvik {

namespace {

constexpr int kAttempts = 3;
constexpr double kRetryWait = 5;
// On a plain connection every wait is 10 s, the station's rule. TLS
// connections also need their handshakes, and a server may scan a large
// message before it answers, so they get limits of their own.
constexpr std::chrono::seconds kPlainWait{10};
constexpr std::chrono::seconds kTlsConnect{30};
constexpr std::chrono::seconds kTlsStep{30};
constexpr std::chrono::seconds kTlsDataEnd{60};

enum class Security { Plain, ImplicitTls, StartTls };

std::string join(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
  return out;
}

// "SSL" and "STARTTLS" in any case; anything else is a plain connection, and
// a value that is neither empty nor "none" is most likely a typo, so it is said.
Security security_of(const Config& cfg) {
  const std::string mode = lowercase(trim_blanks(cfg.email_security));
  if (mode == "ssl") return Security::ImplicitTls;
  if (mode == "starttls") return Security::StartTls;
  if (!mode.empty() && mode != "none")
    print("email_security \"" + cfg.email_security +
          "\" is neither SSL nor STARTTLS: the connection to " + cfg.email_server +
          " is not encrypted");
  return Security::Plain;
}

SmtpTimeouts timeouts_for(Security security) {
  SmtpTimeouts t;
  if (security == Security::Plain) {
    t.connect = t.step = t.data_end = kPlainWait;
  } else {
    t.connect = kTlsConnect;
    t.step = kTlsStep;
    t.data_end = kTlsDataEnd;
  }
  return t;
}

std::string read_attachment(const std::filesystem::path& workdir, const std::string& attach) {
  std::filesystem::path path(attach);
  if (path.is_relative()) path = workdir / path;
  std::optional<std::string> data;
  try {
    data = read_file(path);
  } catch (const FileError&) {
    throw TransferError("AttachmentError", "cannot read the attachment " + attach);
  }
  if (!data) throw TransferError("AttachmentError", "cannot open the attachment " + attach);
  return std::move(*data);
}

// Which recipients the server took, by envelope address, across attempts.
struct Deliveries {
  std::set<std::string> earlier;             // accepted by earlier attempts: not sent again
  std::set<std::string> now;                 // accepted by the running attempt
  std::vector<SmtpClient::Refusal> refused;  // refused in the running attempt

  static std::string key(const std::string& recipient) {
    try {
      return envelope_address(recipient);
    } catch (const TransferError&) {
      return recipient;
    }
  }
  bool pending(const std::string& recipient) const { return !earlier.count(key(recipient)); }
  void next_attempt() {
    earlier.insert(now.begin(), now.end());
    now.clear();
    refused.clear();
  }
};

// "the MP3 e-mail for tone set ...", or with the subject when the caller
// said nothing of what the e-mail is for.
std::string failed_mail_text(const std::string& attach, const std::string& subject,
                             const std::string& about) {
  return "the " + attachment_kind(attach).type_word + " e-mail " +
         (about.empty() ? "\"" + subject + "\"" : about);
}

void send_text(const MailContext& context, const std::string& line) {
  if (context.status_line) context.status_line(line);
}

// Steps 1 to 8 of one attempt; throws on any failure.
SendResult attempt(const MailContext& context, const Config& cfg, const std::string& to,
                   const std::string& subject, const std::string& body, const std::string& attach,
                   const std::string& message_id, Deliveries& deliveries) {
  MailRecipients recipients = plan_recipients(to, cfg.email_send_sequential);
  AttachmentKind kind = attachment_kind(attach);

  std::optional<MailMessage::Attachment> file;
  if (!attach.empty())
    file = MailMessage::Attachment{kind.content_type, base_name(attach),
                                   read_attachment(context.workdir, attach)};
  MailMessage message(cfg.email_from, subject, cfg.email_priority, context.clock.now(), body, file,
                      message_id);

  Security security = security_of(cfg);
  bool implicit_tls = security == Security::ImplicitTls;
  SmtpClient client(installation_setting("CA_BUNDLE"));
  if (!implicit_tls) print("setting mail server up");
  client.connect(cfg.email_server, cfg.email_port, implicit_tls, timeouts_for(security));
  if (!implicit_tls) print("set up mail server");
  client.ehlo();
  if (security == Security::StartTls) {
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
  // Sends to the recipients not yet served; logs each refusal, returns the accepted.
  auto deliver = [&](const std::vector<std::string>& envelope, const std::vector<std::string>& to) {
    std::vector<std::string> waiting;
    for (const auto& r : envelope)
      if (deliveries.pending(r)) waiting.push_back(r);
    if (waiting.empty()) return waiting;
    SmtpClient::Delivery d = client.send(cfg.email_user, waiting, message.text(to));
    for (const auto& r : d.accepted) deliveries.now.insert(Deliveries::key(r));
    for (const auto& r : d.refused) {
      print(kind.type_word + " Email to " + r.address + " refused by " + cfg.email_server + ": " +
            r.reply + " " + subject);
      deliveries.refused.push_back(r);
    }
    return d.accepted;
  };

  if (!recipients.group.empty()) {
    std::vector<std::string> group = recipients.group, to_header;
    if (cfg.bcc == 0) {
      to_header = group;
    } else if (cfg.copy_from_email == 1) {
      to_header = {cfg.email_from};
      group.push_back(cfg.email_from);
    }
    std::vector<std::string> accepted = deliver(group, to_header);
    if (!accepted.empty()) {
      std::string now = display_time(context.clock.now());
      print(kind.type_word + " Group Email sent to " + join(accepted, ", ") + via + now);
      send_text(context, subject + " " + kind.type_word + " Group Email Sent at " + now + "\n");
    }
  }
  for (const auto& address : recipients.individual) {
    std::vector<std::string> to_header;
    if (cfg.bcc == 0)
      to_header = {address};
    else if (cfg.copy_from_email == 1)
      to_header = {cfg.email_from};
    if (deliver({address}, to_header).empty()) continue;
    std::string now = display_time(context.clock.now());
    print(kind.type_word + " Individual Email sent to " + address + via + now);
    send_text(context, subject + " " + kind.type_word + " Individual Email Sent at " + now + "\n");
  }
  client.drop();  // no QUIT

  if (deliveries.refused.empty())
    return {1, kind.type_word + " Emails sent succesfully to:\n" + recipients.text};
  std::string refused;
  for (const auto& r : deliveries.refused) refused += "\n" + r.address + ": " + r.reply;
  // Nobody got the message: a failed attempt like any other, worth another try.
  if (deliveries.now.empty() && deliveries.earlier.empty())
    throw TransferError("RecipientsRefused", "every recipient was refused:" + refused);
  return {0, "RecipientsRefused\nrefused by the server:" + refused +
                 "\nthe other recipients got the message\n While trying to send to:\n" +
                 recipients.text};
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

SendResult mail(const MailContext& context, const std::string& to, const std::string& subject,
                const std::string& body, const std::string& attach, const std::string& about,
                const std::string& message_id) {
  std::string kind = "Error", message = "no attempt made";
  int last_attempt = 0;
  Deliveries deliveries;
  for (int n = 1; n <= kAttempts; ++n) {
    // Settings are read afresh, so a corrected setting helps the next attempt.
    std::shared_ptr<const Config> cfg = context.settings.get();
    deliveries.next_attempt();
    try {
      return attempt(context, *cfg, to, subject, body, attach, message_id, deliveries);
    } catch (const TransferError& e) {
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
    wait_sec(context.clock, kRetryWait);
  }
  const std::string recipients = plan_recipients(to, "none").text;
  print("max retries exceeded, failed to send email: " + failed_mail_text(attach, subject, about) +
        " to " + recipients + ": " + kind + ": " + one_line(message));
  return {0, kind + "\n" + message + "\n(trace in the log at attempt " +
                 std::to_string(last_attempt) + ")\n While trying to send to:\n" + recipients};
}

}  // namespace halvik
