#pragma once

#include <string>
#include <string_view>

#include "notify/mail.h"

namespace halvik {

// The message that tests the e-mail settings.
inline constexpr std::string_view kTestMailSubject = "Halvik Test Email";
inline constexpr std::string_view kTestMailBody =
    "This is a test email from Halvik.\n"
    "If you can read it, the station's e-mail settings work.";

// `halvik --test-mail ADDRESSES`: sends the test message to the
// comma-separated ADDRESSES with the station's settings (read from config.cfg
// by the caller), prints the SendResult and gives the process exit status:
// 0 when the message was sent, 1 when not.
int run_test_mail(const MailContext& mail_context, const std::string& addresses);

}  // namespace halvik
