#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/config.h"
#include "notify/send_result.h"

namespace halvik {

// What sending mail uses of the station.
struct MailContext {
  const SettingsStore& settings;  // read afresh at each attempt
  Clock& clock;                   // the Date header, the display times and the retry waits
  std::function<void(const std::string&)> status_line;  // a line for the GUI pages; may be empty
  std::filesystem::path workdir;                        // where relative attachment paths start
};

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
// mailboxes of `to` ("a@b" or "Name <a@b>") through the SMTP server of the
// settings. Makes up to three attempts, each on a new connection with a
// fresh message, waiting 5 s after each failure; a later attempt goes only to
// the recipients the server has not yet accepted. A recipient the server
// refuses is logged and skipped, the others still get the message; the
// result then has ok flag 0 and names the refused ones. Logs every step and
// send, pushes a status line for each send, and never throws.
//
// When every attempt failed, the last line logged names the e-mail - its kind
// (Text, WAV, MP3, AMR), `about` (what it is for, such as "for tone set Tone1
// (Station 5 Fire)"; the subject is named when empty), its recipients - and
// the reason of the last failure, so one line tells an operator who missed what.
//
// `message_id` (letters, digits, '.', '-', '_'; see new_message_id) is the
// local part of the Message-ID every attempt carries, so that the retries of
// one delivery are one message to the recipients' mail programs; empty: a
// fresh one.
SendResult mail(const MailContext& context, const std::string& to, const std::string& subject,
                const std::string& body, const std::string& attach, const std::string& about = "",
                const std::string& message_id = "");

}  // namespace halvik
