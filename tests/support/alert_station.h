#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/smtp_test_server.h"

namespace halvik::test {

// The settings of a station that listens to an audio file and mails through
// the SMTP server on 127.0.0.1 at `smtp_port`, without TLS or login.
std::string station_config(int smtp_port);

// One two-tone set `name` for the page `description` (tones `a` then `b`, one
// second each) recording `record_seconds`: MP3 to crew@example.org, AMR to
// phone@example.org, text to text@example.org, and alert and post-e-mail
// commands that append their filled-in placeholders to alert_command.txt and
// post_command.txt in the working directory.
std::string alert_tone_set(const std::string& name, const std::string& description, double a,
                           double b, double record_seconds);

// Every attachment the server received, as (file name, bytes).
std::vector<std::pair<std::string, std::string>> mailed_attachments(const SmtpTestServer& server);

}  // namespace halvik::test
