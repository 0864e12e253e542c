#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "notify/known_hosts.h"
#include "notify/sftp_client.h"
#include "notify/upload.h"
#include "support/captured_log.h"
#include "support/file_servers.h"
#include "support/silent_port.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

std::vector<std::string> file_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::string text = test::read_file(file), line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// A station folder and a real SFTP server that the SFTP port leads to. The
// server's host key lives in `keys`, so a second server can show the same
// key or another one.
class SftpTest : public ::testing::Test {
 protected:
  SftpTest() { fs::create_directories(station / "logfiles"); }
  void SetUp() override { use(server); }
  void TearDown() override { unsetenv("HALVIK_SFTP_PORT"); }
  void use(const test::SftpTestServer& s) {
    setenv("HALVIK_SFTP_PORT", std::to_string(s.port()).c_str(), 1);
  }
  std::unique_ptr<SftpConnection> connect(const std::string& host = "127.0.0.1") {
    return connect_sftp(station.path(), host, server.user(), server.password());
  }
  fs::path known_hosts() const { return station / "logfiles/known_hosts"; }

  test::TempDir keys;
  test::TempDir station;
  test::SftpTestServer server{keys / "host_key"};
  test::CapturedLog log;
};

TEST_F(SftpTest, FirstUseLearnsTheKeyAndTheSecondUseChecksIt) {
  ASSERT_FALSE(fs::exists(known_hosts()));
  connect()->close();
  EXPECT_EQ(log.count("New host - will accept any host key\n"), 1u);
  EXPECT_EQ(log.count("Connected to new host, caching its hostkey\n"), 1u);
  auto lines = file_lines(known_hosts());
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], ::testing::StartsWith("127.0.0.1 ssh-ed25519 AAAA"));

  struct stat before {};
  ::stat(known_hosts().c_str(), &before);
  log.clear();
  connect()->close();
  EXPECT_EQ(log.count("New host"), 0u);
  EXPECT_EQ(log.count("Connected to new host"), 0u);
  struct stat after {};
  ::stat(known_hosts().c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten
  EXPECT_EQ(file_lines(known_hosts()), lines);
}

TEST_F(SftpTest, AnotherFormOfTheNameIsANewHost) {
  connect("127.0.0.1")->close();
  log.clear();
  connect("localhost")->close();
  EXPECT_EQ(log.count("New host - will accept any host key\n"), 1u);
  auto lines = file_lines(known_hosts());
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_THAT(lines[1], ::testing::StartsWith("localhost ssh-ed25519 "));
}

TEST_F(SftpTest, AChangedKeyIsRefusedWithBothFingerprints) {
  connect()->close();
  const std::string learnt = test::read_file(known_hosts());
  server.stop();
  test::TempDir other_keys;
  test::SftpTestServer impostor(other_keys / "host_key", server.user(), server.password());
  use(impostor);
  log.clear();
  try {
    connect();
    FAIL() << "a changed host key was accepted";
  } catch (const TransferError& e) {
    EXPECT_EQ(e.kind(), "HostKeyError");
  }
  const HostKey stored = known_host_keys(learnt, "127.0.0.1").at(0);
  const std::string line = log.text();
  EXPECT_THAT(line, HasSubstr("The host key of 127.0.0.1 has changed"));
  EXPECT_THAT(line, HasSubstr(host_key_fingerprint(stored)));
  EXPECT_THAT(line, HasSubstr("offered ssh-ed25519 SHA256:"));
  EXPECT_THAT(line, HasSubstr("delete the line of 127.0.0.1 from logfiles/known_hosts"));
  EXPECT_EQ(test::read_file(known_hosts()), learnt);
  // Refused every time, not only once.
  EXPECT_THROW(connect(), TransferError);
}

TEST_F(SftpTest, AKnownHashedEntryIsAccepted) {
  connect()->close();
  const HostKey key = known_host_keys(test::read_file(known_hosts()), "127.0.0.1").at(0);
  // The same key under a hashed name (salt "0123456789abcdefghij", as ssh-keygen -H writes).
  station.write("logfiles/known_hosts", "|1|MDEyMzQ1Njc4OWFiY2RlZmdoaWo=|" +
                                            std::string("P3NuU2vwRAeUmJ41UlgmewUXwQs=") + " " +
                                            key.type + " " + key.base64 + "\n");
  ASSERT_THAT(known_host_keys(test::read_file(known_hosts()), "127.0.0.1"), SizeIs(1));
  log.clear();
  connect()->close();
  EXPECT_EQ(log.count("New host"), 0u);
}

TEST_F(SftpTest, ARefusedLoginStoresNoKey) {
  EXPECT_THROW(connect_sftp(station.path(), "127.0.0.1", server.user(), "Wrong-Pass 9"),
               TransferError);
  EXPECT_EQ(test::read_file(known_hosts()), "");
  EXPECT_THAT(log.text(), Not(HasSubstr("Wrong-Pass 9")));
  EXPECT_EQ(log.count("Connected to new host"), 0u);
}

TEST_F(SftpTest, TwoNewHostsAtOnceAreBothKept) {
  std::thread a([&] { connect("127.0.0.1")->close(); });
  std::thread b([&] { connect("localhost")->close(); });
  a.join();
  b.join();
  EXPECT_THAT(file_lines(known_hosts()), SizeIs(2));
}

TEST_F(SftpTest, FilesAreWrittenReadAppendedAndListed) {
  auto sftp = connect();
  sftp->put("tracking.txt", "a\t1.0\t0\n");
  sftp->append("tracking.txt", "b\t2.0\t30\n");
  sftp->append("new.txt", "c\n");
  EXPECT_EQ(sftp->get("tracking.txt"), "a\t1.0\t0\nb\t2.0\t30\n");
  EXPECT_EQ(test::read_file(server.root() / "new.txt"), "c\n");
  auto names = sftp->list_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"new.txt", "tracking.txt"}));
  EXPECT_THROW(sftp->get("absent.txt"), TransferError);
}

TEST_F(SftpTest, UploadPutsTheFilesIntoTheRemotePath) {
  fs::create_directories(station / "audio");
  fs::create_directories(server.root() / "incoming");
  station.write("audio/one.mp3", "one mp3");
  station.write("audio/two.mp3", "two mp3");
  uploadSFTP(station.path(), "127.0.0.1", server.user(), server.password(),
             {"audio/one.mp3", "audio/two.mp3"}, "incoming");
  EXPECT_EQ(test::read_file(server.root() / "incoming/one.mp3"), "one mp3");
  EXPECT_EQ(test::read_file(server.root() / "incoming/two.mp3"), "two mp3");
  EXPECT_TRUE(log.has_line("audio/two.mp3 uploaded to 127.0.0.1"));
  uploadSFTP(station.path(), "127.0.0.1", server.user(), server.password(), {"audio/one.mp3"}, "");
  EXPECT_EQ(test::read_file(server.root() / "one.mp3"), "one mp3");
}

TEST_F(SftpTest, AnEmptyUploadListOnlyLearnsTheKey) {
  uploadSFTP(station.path(), "127.0.0.1", server.user(), server.password(), {}, "incoming");
  EXPECT_THAT(file_lines(known_hosts()), SizeIs(1));
  EXPECT_TRUE(fs::is_empty(server.root()));
  EXPECT_EQ(log.count("could not upload"), 0u);
}

TEST_F(SftpTest, AFailedUploadIsLoggedAndStopsAtTheFailure) {
  fs::create_directories(station / "audio");
  station.write("audio/one.mp3", "one mp3");
  station.write("audio/three.mp3", "three mp3");
  uploadSFTP(station.path(), "127.0.0.1", server.user(), server.password(),
             {"audio/one.mp3", "audio/missing.mp3", "audio/three.mp3"}, "");
  EXPECT_TRUE(fs::exists(server.root() / "one.mp3"));
  EXPECT_FALSE(fs::exists(server.root() / "three.mp3"));
  EXPECT_THAT(log.text(), HasSubstr("Traceback"));
  EXPECT_TRUE(log.has_line("could not upload to 127.0.0.1 by SFTP"));
  // A remote path that is no directory fails too.
  log.clear();
  uploadSFTP(station.path(), "127.0.0.1", server.user(), server.password(), {"audio/one.mp3"},
             "nowhere");
  EXPECT_TRUE(log.has_line("could not upload to 127.0.0.1 by SFTP"));
  EXPECT_THAT(log.text(), Not(HasSubstr(server.password())));
}

TEST(SftpTimeout, ADeadServerFailsWithinTheTimeOut) {
  test::TempDir station;
  fs::create_directories(station / "logfiles");
  test::CapturedLog log;
  test::SilentPort dead;
  setenv("HALVIK_SFTP_PORT", std::to_string(dead.port()).c_str(), 1);
  auto start = std::chrono::steady_clock::now();
  try {
    connect_sftp(station.path(), "127.0.0.1", "station", "pw");
    ADD_FAILURE() << "connected to a server that never speaks";
  } catch (const TransferError& e) {
    EXPECT_EQ(e.kind(), "ConnectionError");
  }
  // 10 s on the station's side; the bound leaves room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  unsetenv("HALVIK_SFTP_PORT");
}

TEST(SftpTimeout, AServerThatStopsAnsweringFailsTheWaitingStep) {
  test::TempDir keys, station;
  fs::create_directories(station / "logfiles");
  test::CapturedLog log;
  test::SftpTestServer stalling(keys / "host_key", "station", "pw", true);
  setenv("HALVIK_SFTP_PORT", std::to_string(stalling.port()).c_str(), 1);
  auto sftp = connect_sftp(station.path(), "127.0.0.1", "station", "pw");
  auto start = std::chrono::steady_clock::now();
  try {
    sftp->get("tones.txt");
    ADD_FAILURE() << "a server that never answers gave a file";
  } catch (const TransferError& e) {
    EXPECT_EQ(e.kind(), "TimeoutError");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  unsetenv("HALVIK_SFTP_PORT");
}

TEST(SftpPort, ComesFromTheInstallationSetting) {
  unsetenv("HALVIK_SFTP_PORT");
  EXPECT_EQ(sftp_port(), 22);
  setenv("HALVIK_SFTP_PORT", "2222", 1);
  EXPECT_EQ(sftp_port(), 2222);
  unsetenv("HALVIK_SFTP_PORT");
}

}  // namespace
}  // namespace halvik
