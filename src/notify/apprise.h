#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "notify/send_result.h"

namespace halvik {

// Push notifications through Debian's `apprise` command: one message to
// every URL of a channel (ntfy, Pushover, Telegram, Discord, Slack, Matrix,
// Gotify, SMS providers, ...).
struct AppriseSettings {
  // Apprise URLs. They hold the services' tokens: none of them ever reaches
  // a log line, a failure text or the command line of the child.
  std::vector<std::string> urls;
  // The recording's MP3 goes along with the recording event.
  bool attach_mp3 = false;
};

// What is wrong with `settings` ("" when nothing is), for the line that
// refuses a channel; names the key and the URL's place in the list, never
// the URL. A URL must read "<scheme>://<rest>" with no blank or control
// character: apprise reads them from a file, one a line.
std::string apprise_settings_problem(const AppriseSettings& settings);

// Sends `title` and `body` to every URL of `settings` with one run of
// apprise, started through `processes`; `mp3` (when not empty and
// `attach_mp3` is set) goes along as an attachment. ok = 1 when apprise
// ended with status 0 (every URL took the message); otherwise ok = 0 and a
// message with apprise's status and warnings, every URL and every part of a
// URL but its host blanked out ("****").
//
// The URLs reach apprise in a configuration file that only the station's
// user can read, in a fresh directory of the system's temporary folder,
// removed when apprise ended: a command line can be read by every user of
// the machine (ps, /proc/<pid>/cmdline) and shows in whatever logs the
// commands it runs, and a child's standard input is /dev/null (and for
// apprise the message body, not URLs).
//
// apprise bounds each network step itself (a few seconds to connect and to
// read); the call waits for it to end.
SendResult send_apprise(ProcessRunner& processes, const AppriseSettings& settings,
                        const std::string& title, const std::string& body,
                        const std::filesystem::path& mp3 = {});

}  // namespace halvik
