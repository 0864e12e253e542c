// A primary and a backup station on one channel: both hear the same page from
// an audio file, share the tone tracking file on a real FTP server and mail
// through one real SMTP server. The crew is called once.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "support/alert_station.h"
#include "support/file_servers.h"
#include "support/smtp_test_server.h"
#include "support/station_process.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;
using namespace test;
using std::chrono::seconds;

// The start of the line the backup adds to mails it sends. The first test expects no mail to carry
// it.
constexpr const char* kSignature = "Sent from HVK delay of ";

// Both stations get the same FTP server, credentials and file names, so they share one tone
// tracking file. The first test gives the primary a delay of 0, and the primary reports that it is
// primary. The backup waits `delay` seconds before looking.
std::string redundant_config(const FtpTestServer& ftp, int delay) {
  return "[Section1]\nfile_access = ftp\nftp_server = 127.0.0.1\nftp_port = " +
         std::to_string(ftp.port()) + "\nftp_username = " + ftp.user() +
         "\nftp_password = " + ftp.password() +
         "\ntone_tracking_file = tone_tracking.txt\nHVK_tracking_file = instances.txt\n"
         "redundant_admin_email = admin@example.org\nredundant_delay = " +
         std::to_string(delay) + "\n";
}

// The text parts of a received message, joined.
std::string text_of(const nlohmann::json& message) {
  // Parts with a non-empty file name are skipped, so an attachment never counts as text. The
  // content type must be exactly text/plain, and a part without one defaults to the empty string.
  std::string text;
  for (const auto& part : message["parts"]) {
    const bool attachment = part.contains("filename") && part["filename"].is_string() &&
                            !part["filename"].get<std::string>().empty();
    if (!attachment && part.value("content_type", "") == "text/plain") text += payload(part);
  }
  return text;
}

// How many messages each page recipient received.
std::map<std::string, int> page_mails(const SmtpTestServer& smtp) {
  // A message addressed to several page recipients counts once for each. Admin mail is left out,
  // because the backup sends that for reasons of its own.
  std::map<std::string, int> count;
  for (const auto& m : smtp.messages())
    for (const auto& to : m["rcpt_tos"])
      if (to != "admin@example.org") ++count[to.get<std::string>()];
  return count;
}

bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Both stations get the same config, tone set and recording, so both hear the same page.
struct RedundantStationsTest : ::testing::Test {
  TempDir primary, backup, files;
  FtpTestServer ftp;
  SmtpTestServer smtp{SmtpServerOptions{}};

  void SetUp() override {
    for (const TempDir* dir : {&primary, &backup}) {
      dir->write("config.cfg", station_config(smtp.port()));
      dir->write("tones.cfg", alert_tone_set("Tone1", "Engine 1", 853.2, 960, 6));
    }
    // The recording holds 1 s of silence, the two 1.05 s tones, 8 s of voice, then 5 s of silence.
    write_wav(files / "radio.wav",
              concat({silence(1), sine(853.2, 1.05), sine(960, 1.05), voice(8), silence(5)}));
  }
  std::vector<std::string> args() const { return {"--audio-file", (files / "radio.wav").string()}; }
};

TEST_F(RedundantStationsTest, TheBackupFindsThePrimarysPageAndSendsNothing) {
  // Long enough for the primary to convert, mail and note the page on a
  // loaded machine before the backup looks.
  backup.write("redundant.cfg", redundant_config(ftp, 20));
  primary.write("redundant.cfg", redundant_config(ftp, 0));

  // Each station clears the tracking file when it starts: the backup first,
  // so its clearing cannot remove the primary's line.
  StationProcess backup_station(backup.path(), args());
  // Starting the primary only after this line keeps the backup's clearing from wiping the
  // primary's entry.
  ASSERT_TRUE(
      backup_station.wait_for_terminal("successfully cleared tone_tracking.txt", seconds(60)))
      << backup_station.terminal();
  StationProcess primary_station(primary.path(), args());

  ASSERT_TRUE(
      primary_station.wait_for_terminal("successfully updated tone_tracking.txt", seconds(120)))
      << primary_station.terminal();
  // The backup must see the primary's entry in the shared file, then finish the alert without
  // mailing.
  ASSERT_TRUE(backup_station.wait_for_terminal("found a duplicate for Engine 1", seconds(120)))
      << backup_station.terminal();
  ASSERT_TRUE(
      backup_station.wait_for_terminal("Adding Engine 1 back to detection list", seconds(60)))
      << backup_station.terminal();
  primary_station.signal(SIGTERM);
  backup_station.signal(SIGTERM);
  EXPECT_EQ(primary_station.wait_exit(), 0);
  EXPECT_EQ(backup_station.wait_exit(), 0);

  const std::string primary_terminal = primary_station.terminal();
  const std::string backup_terminal = backup_station.terminal();
  EXPECT_TRUE(holds(primary_terminal, "I am primary, did not check remote file"))
      << primary_terminal;
  EXPECT_FALSE(holds(backup_terminal, "sending from backup")) << backup_terminal;
  EXPECT_FALSE(holds(backup_terminal, "Could not access redundant file")) << backup_terminal;
  // Only the primary noted the page.
  const std::string tracking = test::read_file(ftp.root() / "tone_tracking.txt");
  EXPECT_TRUE(tracking.starts_with("Engine 1\t")) << tracking;
  EXPECT_EQ(std::count(tracking.begin(), tracking.end(), '\n'), 1) << tracking;

  smtp.wait_all_closed();
  const std::map<std::string, int> expected{
      {"crew@example.org", 1}, {"phone@example.org", 1}, {"text@example.org", 1}};
  // Each recipient gets exactly one mail, which shows only the primary sent the page.
  EXPECT_EQ(page_mails(smtp), expected);
  for (const auto& m : smtp.messages()) EXPECT_FALSE(holds(text_of(m), kSignature)) << m["raw"];
}

TEST_F(RedundantStationsTest, WithThePrimaryDownTheBackupSendsThePageSigned) {
  // With no primary running, nothing is noted in the tracking file, so after 3 s the backup must
  // send the page itself.
  backup.write("redundant.cfg", redundant_config(ftp, 3));

  StationProcess backup_station(backup.path(), args());
  ASSERT_TRUE(
      backup_station.wait_for_terminal("Adding Engine 1 back to detection list", seconds(120)))
      << backup_station.terminal();
  ASSERT_TRUE(
      backup_station.wait_for_terminal("successfully updated tone_tracking.txt", seconds(60)))
      << backup_station.terminal();
  backup_station.signal(SIGTERM);
  EXPECT_EQ(backup_station.wait_exit(), 0);
  const std::string terminal = backup_station.terminal();
  EXPECT_TRUE(holds(terminal, "sending from backup with delay = 3")) << terminal;
  EXPECT_FALSE(holds(terminal, "found a duplicate")) << terminal;

  smtp.wait_all_closed();
  const std::map<std::string, int> expected{
      {"crew@example.org", 1}, {"phone@example.org", 1}, {"text@example.org", 1}};
  EXPECT_EQ(page_mails(smtp), expected);
  for (const auto& m : smtp.messages()) {
    if (m["rcpt_tos"][0] == "admin@example.org") continue;
    // Each page mail carries the signature with the configured delay of 3 filled in.
    EXPECT_TRUE(holds(text_of(m), "Sent from HVK delay of 3 seconds Halvik with delay = 3"))
        << m["raw"];
  }
  // Two attachments across all the mails of the single page.
  EXPECT_EQ(mailed_attachments(smtp).size(), 2u);
}

}  // namespace
}  // namespace halvik
