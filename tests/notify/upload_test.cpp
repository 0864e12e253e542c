/*
 * Exercises uploadFTP and FtpClient against a real test FTP server reached through the
 * HALVIK_FTP_PORT environment variable. The FtpUploadTest fixture makes the station's audio folder
 * and points the port at its server, and its upload() takes the password as an argument so a
 * refused login can be tried. Checks read the server's recorded commands and files to show binary
 * passive transfers, part names renamed into place, one login per upload and how the remote path
 * is joined to the base name. Failures come back as a SendResult with ok 0 and a message naming
 * the error kind and host, and the password appears in neither message nor log.
 */
#include "notify/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "notify/ftp_client.h"
#include "support/captured_log.h"
#include "support/file_servers.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A station folder with three recordings and a real FTP server that the
// upload port leads to.
class FtpUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(station / "audio");
    setenv("HALVIK_FTP_PORT", std::to_string(server.port()).c_str(), 1);
  }
  void TearDown() override { unsetenv("HALVIK_FTP_PORT"); }

  SendResult upload(const std::vector<std::string>& files, const std::string& remotepath,
                    const std::string& password) {
    return uploadFTP(station.path(), "127.0.0.1", server.user(), password, files, remotepath);
  }

  test::TempDir station;
  test::FtpTestServer server;
  test::CapturedLog log;
};

// The explicit length 6 keeps the zero byte, which would otherwise end the C string, so each file
// holds a zero byte and a 0xFF byte and content checks cover bytes outside plain text.
std::string bytes(const char* name) {
  return std::string(name) + std::string("\x00\xff mp3", 6);
}

TEST_F(FtpUploadTest, StoresEveryFileInBinaryOverPassiveConnections) {
  for (const char* name : {"one", "two", "three"})
    station.write(std::string("audio/") + name + ".mp3", bytes(name));
  SendResult result =
      upload({"audio/one.mp3", "audio/two.mp3", "audio/three.mp3"}, "", server.password());
  EXPECT_EQ(result, (SendResult{1, "audio file(s) uploaded to 127.0.0.1"}));
  for (const char* name : {"one", "two", "three"})
    EXPECT_EQ(test::read_file(server.root() / (std::string(name) + ".mp3")), bytes(name));
  EXPECT_TRUE(log.has_line("audio/one.mp3 uploaded to 127.0.0.1"));
  EXPECT_TRUE(log.has_line("audio/three.mp3 uploaded to 127.0.0.1"));
  // "returning" is logged only when the whole upload succeeded, as the missing-file test checks by
  // its absence.
  EXPECT_TRUE(log.has_line("returning"));
  const std::string commands = server.commands();
  EXPECT_THAT(commands, HasSubstr("TYPE I\n"));
  // No PORT command means every data connection was passive.
  EXPECT_THAT(commands, Not(HasSubstr("PORT ")));
  // Written under the part name, renamed once complete.
  EXPECT_THAT(commands, HasSubstr("STOR two.mp3.part\nRNFR two.mp3.part\nRNTO two.mp3\n"));
  EXPECT_THAT(commands, EndsWith("QUIT\n"));
  // Exactly the three recordings are in the root, so no part file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(server.root()), fs::directory_iterator()), 3);
  // One session: one login for all three files.
  EXPECT_EQ(commands.find("USER "), commands.rfind("USER "));
  EXPECT_THAT(log.text(), Not(HasSubstr(server.password())));
}

TEST_F(FtpUploadTest, TheRemotePathIsPutBeforeTheBaseNameAsItIs) {
  fs::create_directories(server.root() / "incoming");
  station.write("audio/one.mp3", bytes("one"));
  // The remote path is put before the base name as plain text, so "incoming/" gives
  // incoming/one.mp3.
  ASSERT_EQ(upload({"audio/one.mp3"}, "incoming/", server.password()).ok, 1);
  EXPECT_EQ(test::read_file(server.root() / "incoming/one.mp3"), bytes("one"));
  // Without the final "/" the base name is appended to the path directly.
  ASSERT_EQ(upload({"audio/one.mp3"}, "incoming", server.password()).ok, 1);
  EXPECT_EQ(test::read_file(server.root() / "incomingone.mp3"), bytes("one"));
  // An absolute local path and a name that needs encoding in a URL.
  station.write("audio/page 5%.mp3", bytes("five"));
  // The local path is absolute and only its base name reaches the server, stored with its space
  // and percent sign unchanged.
  ASSERT_EQ(upload({(station / "audio/page 5%.mp3").string()}, "incoming/", server.password()).ok,
            1);
  EXPECT_EQ(test::read_file(server.root() / "incoming/page 5%.mp3"), bytes("five"));
}

TEST_F(FtpUploadTest, AMissingFileStopsTheUploadAfterTheFilesBeforeIt) {
  station.write("audio/one.mp3", bytes("one"));
  station.write("audio/three.mp3", bytes("three"));
  SendResult result =
      upload({"audio/one.mp3", "audio/missing.mp3", "audio/three.mp3"}, "", server.password());
  EXPECT_EQ(result.ok, 0);
  // The message is the error kind, a newline, detail naming the file, then a newline and a line
  // starting with a space that reads "While trying to upload to" and the host.
  EXPECT_THAT(result.message, StartsWith("FileNotFoundError\n"));
  EXPECT_THAT(result.message, HasSubstr("missing.mp3"));
  EXPECT_THAT(result.message, EndsWith("\n While trying to upload to 127.0.0.1"));
  EXPECT_TRUE(fs::exists(server.root() / "one.mp3"));
  EXPECT_FALSE(fs::exists(server.root() / "three.mp3"));
  EXPECT_THAT(log.text(), HasSubstr("Traceback"));
  // Stopping at the missing file means the success line is never logged.
  EXPECT_FALSE(log.has_line("returning"));
}

TEST_F(FtpUploadTest, ARefusedLoginIsReportedWithoutThePassword) {
  station.write("audio/one.mp3", bytes("one"));
  const std::string wrong = "Wrong-Pass 9";
  SendResult result = upload({"audio/one.mp3"}, "", wrong);
  EXPECT_EQ(result.ok, 0);
  EXPECT_THAT(result.message, StartsWith("LoginError\n"));
  EXPECT_THAT(result.message, EndsWith("While trying to upload to 127.0.0.1"));
  EXPECT_THAT(result.message, Not(HasSubstr(wrong)));
  EXPECT_THAT(log.text(), Not(HasSubstr(wrong)));
  EXPECT_FALSE(fs::exists(server.root() / "one.mp3"));
}

TEST_F(FtpUploadTest, ANameThatWouldAddAnFtpCommandIsRefused) {
  station.write("audio/one.mp3", bytes("one"));
  // A CR LF pair in the remote path would end the command line and start a DELE command; the
  // upload must fail before sending it, so the server never records DELE.
  SendResult result = upload({"audio/one.mp3"}, "x\r\nDELE keep\r\n", server.password());
  EXPECT_EQ(result.ok, 0);
  EXPECT_THAT(server.commands(), Not(HasSubstr("DELE")));
}

TEST_F(FtpUploadTest, AnUploadReplacesAFileOfTheSameName) {
  station.write("audio/one.mp3", bytes("one"));
  std::ofstream(server.root() / "one.mp3") << "an older recording";
  ASSERT_EQ(upload({"audio/one.mp3"}, "", server.password()).ok, 1);
  EXPECT_EQ(test::read_file(server.root() / "one.mp3"), bytes("one"));
  EXPECT_FALSE(fs::exists(server.root() / "one.mp3.part"));
}

TEST_F(FtpUploadTest, WhatIsReceivedIsCappedAndWhatIsSentIsNot) {
  // 16 << 20 is 16777216 bytes, the number the error message names.
  constexpr size_t kCap = size_t{16} << 20;
  struct Case {
    const char* what;
    size_t size;
    bool upload;
    bool ok;
  };
  // The cap applies to retrieving only: exactly the cap is received, one byte more fails, and
  // storing one byte more succeeds.
  const Case cases[] = {
      {"a retrieved file of the cap itself", kCap, false, true},
      {"a retrieved file one byte over", kCap + 1, false, false},
      {"a stored file one byte over", kCap + 1, true, true},
  };
  FtpClient ftp({"127.0.0.1", server.port(), server.user(), server.password()});
  ftp.open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content(c.size, 'x');
    std::string received;
    try {
      if (c.upload) {
        station.write("big.bin", content);
        ftp.store_file("big.bin", station / "big.bin");
        received = test::read_file(server.root() / "big.bin");
      } else {
        std::ofstream(server.root() / "big.bin", std::ios::binary) << content;
        received = ftp.retrieve("big.bin");
      }
      EXPECT_TRUE(c.ok);
      EXPECT_EQ(received.size(), c.size);
    } catch (const TransferError& e) {
      EXPECT_FALSE(c.ok) << e.what();
      EXPECT_THAT(e.what(), HasSubstr("larger than 16777216 bytes"));
      // Opens a new session after a failure so the next case does not reuse the connection the
      // failed transfer left behind.
      ftp.open();
    }
  }
}

TEST(FtpUploadCut, AServerThatDiesMidUploadLeavesNoFileUnderItsName) {
  test::TempDir station;
  test::CapturedLog log;
  // This server stops after 200000 bytes, well short of the 1 << 20 byte file written below.
  test::FtpTestServer dying("station", "ftp-Secret 1", 200'000);
  setenv("HALVIK_FTP_PORT", std::to_string(dying.port()).c_str(), 1);
  fs::create_directories(station / "audio");
  station.write("audio/page.mp3", std::string(1 << 20, 'x'));
  SendResult result = uploadFTP(station.path(), "127.0.0.1", dying.user(), dying.password(),
                                {"audio/page.mp3"}, "");
  unsetenv("HALVIK_FTP_PORT");
  EXPECT_EQ(result.ok, 0);
  EXPECT_FALSE(fs::exists(dying.root() / "page.mp3"));
  // Only the part name remains, so an incomplete upload never appears under page.mp3.
  EXPECT_TRUE(fs::exists(dying.root() / "page.mp3.part"));
}

TEST(FtpPort, ComesFromTheInstallationSetting) {
  unsetenv("HALVIK_FTP_PORT");
  EXPECT_EQ(upload_ftp_port(), 21);
  setenv("HALVIK_FTP_PORT", "2121", 1);
  EXPECT_EQ(upload_ftp_port(), 2121);
  setenv("HALVIK_FTP_PORT", "many", 1);
  // A value that is not a number falls back to the default 21.
  EXPECT_EQ(upload_ftp_port(), 21);
  unsetenv("HALVIK_FTP_PORT");
}

}  // namespace
}  // namespace halvik
