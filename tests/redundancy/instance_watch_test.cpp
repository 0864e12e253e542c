#include "redundancy/instance_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/local_time.h"
#include "base/text_form.h"
#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/file_servers.h"
#include "support/silent_port.h"
#include "support/smtp_test_server.h"
#include "support/station_parts.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr double kNow = 1614870000.25;

std::string ago(double seconds_ago) {
  return double_text(kNow - seconds_ago);
}

struct Notice {
  std::string subject;
  std::string body;
  friend bool operator==(const Notice&, const Notice&) = default;
};

void PrintTo(const Notice& n, std::ostream* os) {
  *os << "{" << n.subject << "|" << n.body << "}";
}

// A station named "Hilltop" whose shared files are on a real FTP server and
// whose notices go to a real SMTP server; the clock stands at kNow.
class InstanceWatchTest : public ::testing::Test {
 protected:
  InstanceWatchTest() : smtp(test::SmtpServerOptions{}) {
    station.settings.update([&](Config& c) {
      c.email_server = "127.0.0.1";
      c.email_port = smtp.port();
      c.email_security = "none";
      c.email_authentication = 0;
      c.email_from = "station@example.org";
    });
    state.redundant = true;
    state.file_access = "ftp";
    state.tone_tracking_file = "tones.txt";
    state.redundant_down_alert_time = 300;
    state.redundant_instance_alias = "Hilltop";
    state.ftp_server = "127.0.0.1";
    state.ftp_port = ftp.port();
    state.ftp_username = ftp.user();
    state.ftp_password = ftp.password();
    state.hvk_tracking_file = "instances.txt";
    state.redundant_admin_email = "admin@example.org";
  }

  void put(const std::string& text) { std::ofstream(ftp.root() / "instances.txt") << text; }
  std::string file() const { return test::read_file(ftp.root() / "instances.txt"); }
  void run() { redundant_HVK_check(station.mail_context(), state); }

  std::vector<Notice> notices() const {
    std::vector<Notice> out;
    for (const auto& m : smtp.messages()) {
      EXPECT_EQ(m["rcpt_tos"], nlohmann::json::array({"admin@example.org"}));
      std::string body = test::payload(m["parts"][0]);
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
      // The subjects end in a blank, which a header line does not carry.
      out.push_back({test::header(m, "Subject") + " ", body});
    }
    return out;
  }

  test::TempDir dir;
  test::FakeClock clock{kNow};
  test::StationParts station{dir.path(), clock};
  test::FtpTestServer ftp;
  test::SmtpTestServer smtp;
  RedundancyState state;
  test::CapturedLog log;
};

struct WatchCase {
  const char* name;
  std::string before;
  std::string after;
  std::vector<Notice> notices;
  std::vector<std::string> lines;  // whole lines the log holds
  std::vector<std::string> not_logged = {};
};

void PrintTo(const WatchCase& c, std::ostream* os) {
  *os << c.name;
}

class InstanceWatchCases : public InstanceWatchTest,
                           public ::testing::WithParamInterface<WatchCase> {};

TEST_P(InstanceWatchCases, RewritesTheFileAndSendsTheNotices) {
  const WatchCase& c = GetParam();
  put(c.before);
  run();
  EXPECT_EQ(file(), c.after);
  EXPECT_EQ(notices(), c.notices);
  EXPECT_TRUE(log.has_line("checking instances.txt on 127.0.0.1 at " + display_time(kNow)));
  for (const auto& line : c.lines) EXPECT_TRUE(log.has_line(line)) << line << "\n" << log.text();
  for (const auto& part : c.not_logged) EXPECT_THAT(log.text(), Not(HasSubstr(part)));
  EXPECT_THAT(log.text(), Not(HasSubstr(ftp.password())));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstanceWatchCases,
    ::testing::Values(
        WatchCase{
            "empty_file", "", "Hilltop\t" + ago(0) + "\n", {}, {"empty file, adding this entry"}},
        WatchCase{
            "only_blank_lines", "\n\r\n\n", "Hilltop\t" + ago(0) + "\n", {}, {}, {"empty file"}},
        WatchCase{"own_line_with_marker",
                  "Valley\t" + ago(10) + "\nHilltop\t" + ago(900) + "\t1\nRidge\t" + ago(20) + "\n",
                  "Valley\t" + ago(10) + "\nHilltop\t" + ago(0) + "\nRidge\t" + ago(20) + "\n",
                  {{"Hilltop Halvik back up ", "Halvik instance Hilltop is back online."}},
                  {"notification for Hilltop already sent",
                   "found a duplicate for Hilltop at " + ago(900),
                   "Halvik instance Hilltop is back online."}},
        WatchCase{"another_400_s_old",
                  "Valley\t" + ago(400) + "\r\nHilltop\t" + ago(100) + "\r\n",
                  "Valley\t" + ago(400) + "\t1\nHilltop\t" + ago(0) + "\n",
                  {{"Valley Halvik down ",
                    "Halvik instance Valley has not been heard from for 6 minutes"}},
                  {"Halvik instance Valley has not been heard from for 6 minutes"}},
        WatchCase{"another_already_reported",
                  "Valley\t" + ago(4000) + "\t1\nHilltop\t" + ago(100) + "\n",
                  "Valley\t" + ago(4000) + "\t1\nHilltop\t" + ago(0) + "\n",
                  {},
                  {"notification for Valley already sent"}},
        WatchCase{"another_200_s_old",
                  "Valley\t" + ago(200) + "\n",
                  "Valley\t" + ago(200) + "\nHilltop\t" + ago(0) + "\n",
                  {},
                  {}},
        WatchCase{"own_alias_absent",
                  "Valley\t" + ago(5) + "\nno tab, no entry\nRidge\t" + ago(7) + "\tx\n",
                  "Valley\t" + ago(5) + "\nRidge\t" + ago(7) + "\tx\nHilltop\t" + ago(0) + "\n",
                  {},
                  {}},
        WatchCase{"malformed_line",
                  "Valley\tyesterday\nRidge\t" + ago(7) + "\n",
                  "Ridge\t" + ago(7) + "\nHilltop\t" + ago(0) + "\n",
                  {},
                  {"dropping a line of instances.txt whose time is no number: "
                   "['Valley\\tyesterday']"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstanceWatchTest, AReportedStationIsNotReportedAgain) {
  put("Valley\t" + ago(400) + "\n");
  run();
  ASSERT_EQ(notices().size(), 1u);
  clock.advance(100);
  log.clear();
  run();
  EXPECT_EQ(notices().size(), 1u);
  EXPECT_TRUE(log.has_line("notification for Valley already sent"));
  EXPECT_EQ(file(), "Valley\t" + ago(400) + "\t1\nHilltop\t" + double_text(kNow + 100) + "\n");
}

TEST_F(InstanceWatchTest, ARefusedLoginEndsTheRunWithoutWriting) {
  state.ftp_password = "Wrong-Pass 9";
  put("Valley\t" + ago(400) + "\n");
  run();
  EXPECT_TRUE(log.has_line(
      "could not log in to FTP server - possibly bad credentials - exiting redunant check"));
  EXPECT_EQ(file(), "Valley\t" + ago(400) + "\n");
  EXPECT_THAT(ftp.commands(), Not(HasSubstr("STOR")));
  EXPECT_TRUE(notices().empty());
  EXPECT_THAT(log.text(), Not(HasSubstr("Wrong-Pass 9")));
}

TEST_F(InstanceWatchTest, AMissingFileEndsTheRun) {
  run();
  EXPECT_TRUE(log.has_line(
      "could not retrieve HVK tracking file from FTP server - exiting redunant check"));
  EXPECT_FALSE(fs::exists(ftp.root() / "instances.txt"));
}

TEST_F(InstanceWatchTest, AnUnreachableServerEndsTheRun) {
  test::SilentPort dead;
  state.ftp_port = dead.port();
  run();
  EXPECT_TRUE(log.has_line("could not connect to FTP server - exiting redundant check"));
}

TEST_F(InstanceWatchTest, WorksOverSftpAndLogsItsFailures) {
  test::TempDir keys;
  fs::create_directories(dir / "logfiles");
  test::SftpTestServer sftp(keys / "host_key");
  setenv("HALVIK_SFTP_PORT", std::to_string(sftp.port()).c_str(), 1);
  state.ftp_port = 22;
  state.ftp_username = sftp.user();
  state.ftp_password = sftp.password();
  std::ofstream(sftp.root() / "instances.txt") << "Valley\t" << ago(400) << "\n";
  run();
  EXPECT_EQ(test::read_file(sftp.root() / "instances.txt"),
            "Valley\t" + ago(400) + "\t1\nHilltop\t" + ago(0) + "\n");
  EXPECT_EQ(notices().size(), 1u);

  sftp.stop();
  log.clear();
  run();
  EXPECT_THAT(log.text(), HasSubstr("Traceback"));
  EXPECT_TRUE(
      log.has_line("could not read instances.txt on 127.0.0.1 by SFTP - exiting redundant check"));
  unsetenv("HALVIK_SFTP_PORT");
}

TEST(InstanceWatchRuns, ARunDueWhileThePreviousWorksIsSkipped) {
  test::CapturedLog log;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  InstanceWatch watch([&] {
    ++runs;
    released.wait();
  });
  EXPECT_TRUE(watch.start());
  EXPECT_FALSE(watch.start());
  EXPECT_TRUE(log.has_line("the previous instance check is still running - skipping this one"));
  release.set_value();
  for (int i = 0; i < 2000 && watch.running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(watch.running());
  EXPECT_TRUE(watch.start());
  for (int i = 0; i < 2000 && watch.running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace halvik
