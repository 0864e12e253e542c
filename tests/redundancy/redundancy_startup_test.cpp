#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "redundancy/redundancy_state.h"
#include "redundancy/startup_clearing.h"
#include "support/captured_log.h"
#include "support/file_servers.h"
#include "support/silent_port.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct LoadCase {
  const char* name;
  std::optional<std::string> cfg;  // redundant.cfg; none: no file
  bool redundant;
  long long delay;
  std::string alias;
  double down_alert_time;
  int traces;                           // trace blocks in the log
  bool cleared;                         // the local tone tracking file was emptied
  std::vector<std::string> lines = {};  // whole lines the log holds
};

void PrintTo(const LoadCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kLocal =
    "[redundancy]\nfile_access = local\ntone_tracking_file = shared/tones.txt\n";

class RedundancyLoading : public ::testing::TestWithParam<LoadCase> {};

TEST_P(RedundancyLoading, SetsTheStateAndClearsTheLocalFile) {
  const LoadCase& c = GetParam();
  test::TempDir station;
  fs::create_directories(station / "shared");
  station.write("shared/tones.txt", "Engine 1\t1614870000.25\t0\n");
  if (c.cfg) station.write("redundant.cfg", *c.cfg);
  test::CapturedLog log;

  auto state = start_redundancy(station.path());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->redundant, c.redundant);
  EXPECT_EQ(state->redundant_delay, c.delay);
  EXPECT_EQ(state->redundant_instance_alias, c.alias);
  EXPECT_EQ(state->redundant_down_alert_time, c.down_alert_time);
  EXPECT_EQ(log.count("Traceback"), static_cast<size_t>(c.traces)) << log.text();
  EXPECT_EQ(station.read("shared/tones.txt").empty(), c.cleared);
  for (const auto& line : c.lines) EXPECT_TRUE(log.has_line(line)) << line << "\n" << log.text();
  if (!c.cfg) {
    EXPECT_EQ(log.text(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedundancyLoading,
    ::testing::Values(LoadCase{"no_file", std::nullopt, false, 0, "", 300, false, false},
                      LoadCase{"local_primary",
                               kLocal + "redundant_delay = 0\n",
                               true,
                               0,
                               "HVK delay of 0 seconds",
                               300,
                               false,
                               true,
                               {"successfully cleared shared/tones.txt"}},
                      LoadCase{"delay_30_without_alias", kLocal + "redundant_delay = 30\n", true,
                               30, "HVK delay of 30 seconds", 300, false, true},
                      LoadCase{"alias_and_down_time",
                               kLocal + "redundant_delay = 30\nREDUNDANT_INSTANCE_ALIAS = Hilltop\n"
                                        "redundant_down_alert_time = 90.5\n",
                               true, 30, "Hilltop", 90.5, false, true},
                      LoadCase{"unreadable_down_time_takes_the_default",
                               kLocal + "redundant_delay = 5\nredundant_down_alert_time = soon\n",
                               true, 5, "HVK delay of 5 seconds", 300, false, true},
                      LoadCase{"delay_abc",
                               kLocal + "redundant_delay = abc\n",
                               false,
                               0,
                               "",
                               300,
                               true,
                               true,
                               {"successfully cleared shared/tones.txt"}},
                      LoadCase{"delay_missing", kLocal, false, 0, "", 300, true, true},
                      LoadCase{"only_the_first_section_counts",
                               "[first]\nfile_access = local\n\n[second]\ntone_tracking_file = x\n"
                               "redundant_delay = 0\n",
                               false, 0, "", 300, 2,
                               false},  // loading, then the clearing without a file name
                      LoadCase{"no_section", "", false, 0, "", 300, true, false},
                      LoadCase{"another_file_access_clears_nothing",
                               "[r]\nfile_access = disk\ntone_tracking_file = shared/tones.txt\n"
                               "redundant_delay = 10\n",
                               true, 10, "HVK delay of 10 seconds", 300, false, false},
                      LoadCase{"unparsable_file",
                               kLocal + "redundant_delay = 0\nthis line is no setting\n",
                               false,
                               0,
                               "",
                               300,
                               false,
                               false,
                               {"redundant.cfg is not a valid settings file - redundancy is off"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RedundancyLoading, ThePasswordNeverReachesTheLog) {
  test::TempDir station;
  // A password the dialect cannot read, and a file the parser refuses.
  station.write("redundant.cfg",
                "[r]\nfile_access = ftp\ntone_tracking_file = t\nredundant_delay = 0\n"
                "ftp_server = 127.0.0.1\nftp_username = u\nftp_password = pw%(Secret-42)s\n");
  test::CapturedLog log;
  RedundancyLoad load = load_redundancy(station / "redundant.cfg");
  EXPECT_FALSE(load.state.redundant);
  EXPECT_THAT(log.text(), HasSubstr("ftp_password: cannot be read"));
  EXPECT_THAT(log.text(), Not(HasSubstr("Secret-42")));
  station.write("redundant.cfg", "[r]\nftp_password Secret-42\n");
  log.clear();
  load_redundancy(station / "redundant.cfg");
  EXPECT_THAT(log.text(), Not(HasSubstr("Secret-42")));
}

// redundant.cfg for the shared files on `server`, in ftp mode.
std::string ftp_cfg(int port, const std::string& user, const std::string& password,
                    const std::string& more = "redundant_admin_email = admin@example.org\n") {
  return "[redundancy]\nfile_access = ftp\ntone_tracking_file = tones.txt\n"
         "redundant_delay = 0\nftp_server = 127.0.0.1\nftp_port = " +
         std::to_string(port) + "\nftp_username = " + user + "\nftp_password = " + password +
         "\nHVK_tracking_file = instances.txt\n" + more;
}

class FtpClearing : public ::testing::Test {
 protected:
  test::TempDir station;
  test::FtpTestServer server;
  test::CapturedLog log;
  void write_cfg(const std::string& more = "redundant_admin_email = admin@example.org\n") {
    station.write("redundant.cfg", ftp_cfg(server.port(), server.user(), server.password(), more));
  }
};

TEST_F(FtpClearing, EmptiesTheToneFileAndCreatesTheInstanceFileWhenAbsent) {
  write_cfg();
  std::ofstream(server.root() / "tones.txt") << "Engine 1\t1614870000.25\t0\n";
  auto state = start_redundancy(station.path());
  EXPECT_TRUE(state->redundant);
  EXPECT_TRUE(state->watch_enabled());
  EXPECT_EQ(test::read_file(server.root() / "tones.txt"), "");
  EXPECT_TRUE(fs::exists(server.root() / "instances.txt"));
  auto lines = log.lines();
  auto created =
      std::find(lines.begin(), lines.end(), "successfully created instances.txt on 127.0.0.1");
  auto cleared =
      std::find(lines.begin(), lines.end(), "successfully cleared tones.txt on 127.0.0.1");
  ASSERT_NE(created, lines.end());
  ASSERT_NE(cleared, lines.end());
  EXPECT_LT(created, cleared);
  EXPECT_THAT(log.text(), Not(HasSubstr(server.password())));
  EXPECT_THAT(server.commands(), HasSubstr("QUIT"));
}

TEST_F(FtpClearing, KeepsAnInstanceFileThatIsThere) {
  write_cfg();
  std::ofstream(server.root() / "instances.txt") << "Hilltop\t1614870000.25\n";
  start_redundancy(station.path());
  EXPECT_EQ(test::read_file(server.root() / "instances.txt"), "Hilltop\t1614870000.25\n");
  EXPECT_FALSE(log.has_line("successfully created instances.txt on 127.0.0.1"));
  EXPECT_TRUE(log.has_line("successfully cleared tones.txt on 127.0.0.1"));
}

TEST_F(FtpClearing, AnInstanceFileInAFolderIsFoundThere) {
  fs::create_directories(server.root() / "shared");
  std::ofstream(server.root() / "shared/instances.txt") << "Hilltop\t1614870000.25\n";
  station.write("redundant.cfg", ftp_cfg(server.port(), server.user(), server.password()) + "\n");
  std::string cfg = test::read_file(station / "redundant.cfg");
  cfg.replace(cfg.find("instances.txt"), 13, "shared/instances.txt");
  station.write("redundant.cfg", cfg);
  start_redundancy(station.path());
  EXPECT_EQ(test::read_file(server.root() / "shared/instances.txt"), "Hilltop\t1614870000.25\n");
}

TEST_F(FtpClearing, WithoutAdminAddressRedundancyIsOffButTheFilesAreCleared) {
  write_cfg("");
  std::ofstream(server.root() / "tones.txt") << "Engine 1\t1614870000.25\t0\n";
  auto state = start_redundancy(station.path());
  EXPECT_FALSE(state->redundant);
  EXPECT_EQ(state->redundant_delay, 0);
  EXPECT_FALSE(state->watch_enabled());
  EXPECT_EQ(log.count("Traceback"), 1u);
  EXPECT_THAT(log.text(), HasSubstr("redundant_admin_email"));
  EXPECT_EQ(test::read_file(server.root() / "tones.txt"), "");
  EXPECT_TRUE(log.has_line("successfully created instances.txt on 127.0.0.1"));
  EXPECT_TRUE(log.has_line("successfully cleared tones.txt on 127.0.0.1"));
}

TEST_F(FtpClearing, ARefusedLoginIsLoggedAndStartUpGoesOn) {
  station.write("redundant.cfg", ftp_cfg(server.port(), server.user(), "Wrong-Pass 9"));
  auto state = start_redundancy(station.path());
  EXPECT_TRUE(state->redundant);
  EXPECT_TRUE(log.has_line("could not clear tones.txt or instances.txt on 127.0.0.1"));
  EXPECT_THAT(log.text(), Not(HasSubstr("Wrong-Pass 9")));
}

TEST(ClearingTimeOut, AnUnreachableServerIsGivenUpAfterTheTimeOut) {
  test::TempDir station;
  test::SilentPort dead;
  station.write("redundant.cfg", ftp_cfg(dead.port(), "u", "p"));
  test::CapturedLog log;
  auto start = std::chrono::steady_clock::now();
  auto state = start_redundancy(station.path());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_TRUE(state->redundant);
  EXPECT_THAT(log.text(), HasSubstr("Traceback"));
  EXPECT_TRUE(log.has_line("could not clear tones.txt or instances.txt on 127.0.0.1"));
}

TEST(SftpClearing, ClearsThroughConnectSftpAndLearnsTheHostKey) {
  test::TempDir keys, station;
  fs::create_directories(station / "logfiles");
  test::SftpTestServer server(keys / "host_key");
  setenv("HALVIK_SFTP_PORT", std::to_string(server.port()).c_str(), 1);
  std::ofstream(server.root() / "tones.txt") << "Engine 1\t1614870000.25\t0\n";
  station.write("redundant.cfg", ftp_cfg(22, server.user(), server.password()));
  test::CapturedLog log;
  auto state = start_redundancy(station.path());
  unsetenv("HALVIK_SFTP_PORT");
  EXPECT_TRUE(state->redundant);
  EXPECT_TRUE(state->uses_sftp());
  EXPECT_TRUE(log.has_line("New host - will accept any host key"));
  EXPECT_TRUE(log.has_line("Connected to new host, caching its hostkey"));
  EXPECT_EQ(test::read_file(server.root() / "tones.txt"), "");
  EXPECT_TRUE(fs::exists(server.root() / "instances.txt"));
  EXPECT_TRUE(log.has_line("successfully created instances.txt on 127.0.0.1"));
  EXPECT_TRUE(log.has_line("successfully cleared tones.txt on 127.0.0.1"));
}

TEST(SftpClearing, AFailureIsLogged) {
  test::TempDir station;
  fs::create_directories(station / "logfiles");
  test::SilentPort dead;
  setenv("HALVIK_SFTP_PORT", std::to_string(dead.port()).c_str(), 1);
  station.write("redundant.cfg", ftp_cfg(22, "u", "p"));
  test::CapturedLog log;
  start_redundancy(station.path());
  unsetenv("HALVIK_SFTP_PORT");
  EXPECT_THAT(log.text(), HasSubstr("Traceback"));
  EXPECT_TRUE(log.has_line("could not clear tones.txt or instances.txt on 127.0.0.1"));
}

}  // namespace
}  // namespace halvik
