/*
 * Exercises open_tone_tracking_file for FTP, SFTP and local access. Each test opens a handle from
 * a station directory and a RedundancyState. It appends lines made by tone_tracking_line and reads
 * the whole file back. The FTP and SFTP tests run against in-process test servers whose root must
 * hold the shared directory. The local test races eight writers to show that appends land as whole
 * lines. The values "disk" and "" yield no handle.
 */
#include "redundancy/tone_tracking_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "notify/transfer_error.h"
#include "redundancy/tracking_files.h"
#include "support/captured_log.h"
#include "support/file_servers.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A redundant "ftp" state aimed at a test server on this host; shared/tones.txt is relative to the
// server root, which is why the tests create root/shared first.
RedundancyState server_state(int port, const std::string& user, const std::string& password) {
  RedundancyState s;
  s.redundant = true;
  s.file_access = "ftp";
  s.tone_tracking_file = "shared/tones.txt";
  s.ftp_server = "127.0.0.1";
  s.ftp_port = port;
  s.ftp_username = user;
  s.ftp_password = password;
  return s;
}

TEST(ToneTrackingAccess, OverFtpReadsTheWholeFileAndAppendsLines) {
  test::TempDir station;
  test::FtpTestServer server;
  test::CapturedLog log;
  fs::create_directories(server.root() / "shared");
  auto file = open_tone_tracking_file(
      station.path(), server_state(server.port(), server.user(), server.password()));
  ASSERT_TRUE(file);
  // Nothing has been appended yet, so reading fails with a TransferError.
  EXPECT_THROW(file->read_all(), TransferError);                   // absent
  file->append(tone_tracking_line("Engine 1", 1614870000.25, 0));  // APPE creates it
  file->append(tone_tracking_line("Engine 2", 1614870001.5, 30));
  EXPECT_EQ(file->read_all(), "Engine 1\t1614870000.25\t0\nEngine 2\t1614870001.5\t30\n");
  EXPECT_THAT(server.commands(), HasSubstr("APPE shared/tones.txt"));
  EXPECT_THAT(server.commands(), HasSubstr("RETR shared/tones.txt"));

  // Same server with a wrong password: the refusal surfaces when the file is read, as a
  // TransferError whose kind is "LoginError".
  auto refused =
      open_tone_tracking_file(station.path(), server_state(server.port(), server.user(), "wrong"));
  try {
    refused->read_all();
    FAIL() << "a refused login read the file";
  } catch (const TransferError& e) {
    EXPECT_EQ(e.kind(), "LoginError");
  }
}

TEST(ToneTrackingAccess, OverSftpReadsTheWholeFileAndAppendsLines) {
  test::TempDir keys, station;
  fs::create_directories(station / "logfiles");
  test::SftpTestServer server(keys / "host_key");
  test::CapturedLog log;
  // The state below asks for port 22, and the test expects that to reach the SFTP test server; its
  // real port is passed in through this environment variable.
  setenv("HALVIK_SFTP_PORT", std::to_string(server.port()).c_str(), 1);
  fs::create_directories(server.root() / "shared");
  auto file =
      open_tone_tracking_file(station.path(), server_state(22, server.user(), server.password()));
  ASSERT_TRUE(file);
  file->append(tone_tracking_line("Engine 1", 1614870000.25, 0));
  file->append(tone_tracking_line("Engine 2", 1614870001.5, 30));
  EXPECT_EQ(file->read_all(), "Engine 1\t1614870000.25\t0\nEngine 2\t1614870001.5\t30\n");
  EXPECT_EQ(log.count("New host"), 1u);  // the key is learnt once, then checked
  // Removing the override keeps it from reaching later tests in the same process.
  unsetenv("HALVIK_SFTP_PORT");
}

TEST(ToneTrackingAccess, LocalAppendsAreWholeLinesEvenFromManyWritersAtOnce) {
  test::TempDir station;
  RedundancyState s;
  s.redundant = true;
  s.file_access = "local";
  s.tone_tracking_file = "tones.txt";  // relative to the working directory
  auto file = open_tone_tracking_file(station.path(), s);
  ASSERT_TRUE(file);
  // A local file that does not yet exist fails the read with FileError rather than TransferError.
  EXPECT_THROW(file->read_all(), FileError);

  const std::string description(3000, 'x');  // long lines, so halves would show
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([&, w] {
      // Each thread opens its own handle, so appends from separate handles race; 8 writers times
      // 50 lines gives the 400 entries checked below.
      auto own = open_tone_tracking_file(station.path(), s);
      for (int i = 0; i < 50; ++i) own->append(tone_tracking_line(description, 1000.0 + w, w));
    });
  for (auto& t : writers) t.join();
  auto entries = parse_tone_tracking(file->read_all());
  ASSERT_EQ(entries.size(), 400u);
  // Every line has to carry all 3000 characters; parse_tone_tracking would already throw on a line
  // torn apart.
  for (const auto& e : entries) EXPECT_EQ(e.description, description);
}

TEST(ToneTrackingAccess, NoFileForOtherModes) {
  RedundancyState s;
  s.file_access = "disk";
  EXPECT_FALSE(open_tone_tracking_file("/tmp", s));
  s.file_access = "";
  EXPECT_FALSE(open_tone_tracking_file("/tmp", s));
}

}  // namespace
}  // namespace halvik
