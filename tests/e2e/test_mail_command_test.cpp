// `halvik --test-mail` run from the command line, as an operator on a station
// without a display checks the mail settings.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "support/smtp_test_server.h"
#include "support/station_process.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

using test::SmtpServerOptions;
using test::SmtpTestServer;
using test::TempDir;

TEST(TestMailCommand, SendsWithTheSettingsOfConfigCfgAndExitsWithTheResult) {
  TempDir certs, dir;
  SmtpServerOptions options;
  options.mode = "starttls";
  options.certificate =
      test::make_certificate(certs, "server", "localhost", "DNS:localhost,IP:127.0.0.1");
  options.user = "station@example.org";
  // The space and the non-ASCII letter check that the password passes through config.cfg
  // unchanged; config.cfg stores it base64-encoded under email_pwd.
  options.password = "s3cret pässword";
  SmtpTestServer server(options);

  // Builds a full config.cfg that points at the test server's port, with the given password
  // encoded as the station reads it.
  auto config = [&](const std::string& password) {
    return "[Section1]\ntone_offset = 0.0\nmp3_bitrate = 32k\ninput_device_index = 0\n"
           "output_device_index = 0\naudio_threshold = 1000\n"
           "email_server = 127.0.0.1\nemail_port = " +
           std::to_string(server.port()) +
           "\nemail_security = STARTTLS\nemail_user = station@example.org\n"
           "email_pwd = " +
           base64_encode(password) + "\n";
  };
  // Hands the test certificate to the station through HALVIK_CA_BUNDLE, so it can check the
  // server's certificate against it.
  const std::map<std::string, std::string> env = {{"HALVIK_CA_BUNDLE", options.certificate.cert}};

  dir.write("config.cfg", config("s3cret pässword"));
  std::string output;
  // The trailing comma in the recipient list leaves exactly one recipient, and one message is
  // delivered.
  EXPECT_EQ(
      test::run_station_command(dir.path(), {"--test-mail", "chief@example.org,"}, output, env), 0)
      << output;
  EXPECT_NE(output.find("Emails sent succesfully to:\nchief@example.org"), std::string::npos)
      << output;
  ASSERT_EQ(server.messages().size(), 1u);
  EXPECT_EQ(test::header(server.messages()[0], "Subject"), "Halvik Test Email");
  EXPECT_EQ(output.find("s3cret"), std::string::npos) << "the password never reaches the terminal";

  // With the wrong password the login fails, and the command exits with 1 after its retries.
  dir.write("config.cfg", config("wrong"));
  EXPECT_EQ(
      test::run_station_command(dir.path(), {"--test-mail", "chief@example.org"}, output, env), 1);
  EXPECT_NE(output.find("max retries exceeded, failed to send email"), std::string::npos);
}

}  // namespace
}  // namespace halvik
