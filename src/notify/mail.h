#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "notify/send_result.h"

namespace halvik {

struct Station;

// The carrier's e-mail-to-text gateways whose recipients get individual sends
// in "Verizon" mode (SMS and MMS). The installation settings SMS_GATEWAY and
// MMS_GATEWAY (environment HALVIK_SMS_GATEWAY, HALVIK_MMS_GATEWAY) replace them.
inline constexpr std::string_view kSmsGatewayDomain = "vtext.com";
inline constexpr std::string_view kMmsGatewayDomain = "vzwpix.com";
std::string sms_gateway_domain();
std::string mms_gateway_domain();

// The installation setting CA_BUNDLE (environment HALVIK_CA_BUNDLE) names a PEM
// file of certificates trusted for the SMTP server besides the system's store.

// Who gets which send of one message.
struct MailRecipients {
  std::string text;                     // `to` without its trailing commas
  std::vector<std::string> group;       // one send to all of them
  std::vector<std::string> individual;  // one send each, in order
};
// Splits `to` at every comma (blanks kept) and takes the individual sends out
// of the group: all recipients for "all", those at a gateway domain for
// "Verizon", none otherwise.
MailRecipients plan_recipients(const std::string& to, const std::string& email_send_sequential);

// Sends one e-mail - plain text, or text with the recording at `attach` (a
// path relative to the working directory, or "") - to the comma-separated
// addresses of `to` through the SMTP server of the settings. Makes up to
// three attempts, each from scratch on a new connection, waiting 5 s after
// each failure. Logs every step and send, pushes a status line for each
// send, and never throws.
SendResult mail(Station& station, const std::string& to, const std::string& subject,
                const std::string& body, const std::string& attach);

}  // namespace halvik
