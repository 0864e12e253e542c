/*
 * Builds the INI text of a station's settings and of one tone-set section for end-to-end tests,
 * and reads back the files the SMTP test server received. A test joins station_config and any
 * number of alert_tone_set sections into one settings file. After the station has sent mail,
 * mailed_attachments walks the server's recorded messages.
 */
#include "support/alert_station.h"

namespace halvik::test {

std::string station_config(int smtp_port) {
  // email_port is the only setting taken from the caller; every other value is fixed text.
  return "[Section1]\ntone_offset = 0.0\nmp3_bitrate = 32k\ninput_device_index = 0\n"
         "output_device_index = 0\naudio_threshold = 1000\n"
         "email_server = 127.0.0.1\nemail_port = " +
         std::to_string(smtp_port) +
         "\nemail_security = none\nemail_authentication = 0\n"
         "email_from = station@example.org\n";
}

std::string alert_tone_set(const std::string& name, const std::string& description, double a,
                           double b, double record_seconds) {
  // std::to_string prints doubles with six decimals, so a tone of 1.5 is written as "1.500000".
  // Each section ends with an empty line, so sections can be joined one after another.
  return "[" + name + "]\nDescription = " + description + "\nAtone = " + std::to_string(a) +
         "\nAtonelength = 1\nBtone = " + std::to_string(b) +
         "\nBtonelength = 1\nrecord_seconds = " + std::to_string(record_seconds) +
         "\nrelease_time = 1\nignore_after = 5\n"
         "mp3_Emails = crew@example.org\namr_Emails = phone@example.org\n"
         "text_Emails = text@example.org\n"
         "alert_command = echo \"[d]|[wav]|[t]\" >> alert_command.txt\n"
         "post_email_command = echo \"[d]|[mp3]|[t]\" >> post_command.txt\n\n";
}

std::vector<std::pair<std::string, std::string>> mailed_attachments(const SmtpTestServer& server) {
  std::vector<std::pair<std::string, std::string>> out;
  // Parts without a string file name, or with an empty one, are skipped. The result follows the
  // server's message order, then part order.
  for (const auto& message : server.messages())
    for (const auto& part : message["parts"])
      if (part.contains("filename") && part["filename"].is_string() &&
          !part["filename"].get<std::string>().empty())
        out.emplace_back(part["filename"].get<std::string>(), payload(part));
  return out;
}

}  // namespace halvik::test
