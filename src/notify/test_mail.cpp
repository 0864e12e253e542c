/*
 * Sends the fixed test subject and body through mail to the given addresses, prints the result and
 * turns it into the process exit status.
 */
#include "notify/test_mail.h"

#include "base/logger.h"
#include "notify/mail.h"

namespace halvik {

int run_test_mail(const MailContext& mail_context, const std::string& addresses) {
  SendResult result =
      mail(mail_context, addresses, std::string(kTestMailSubject), std::string(kTestMailBody), "");
  print("Test email result: " + std::to_string(result.ok));
  print(result.message);
  return result.ok == 1 ? 0 : 1;
}

}  // namespace halvik
