/*
 * Exercises the SFTP side of uploads against a real test server reached through the
 * HALVIK_SFTP_PORT environment variable: connecting, learning and checking host keys in the
 * station's logfiles/known_hosts, file operations on an open connection, and uploadSFTP with its
 * result and log lines. The SftpTest fixture builds the station folder and a server, and its use()
 * repoints the port so a second server, such as an impostor with another key or a dying one, can
 * take over mid-test. Log text is read back through CapturedLog to check messages and that no
 * password leaks. The port variable is unset after each test so later tests see the default.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// Splits a file into lines at each '\n'; a last line without a newline is kept, a trailing newline
// adds no empty entry, and an empty file gives no lines, so "a\nb" and "a\nb\n" both give {"a",
// "b"}.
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
  // connect_sftp is given the station folder and keeps known_hosts under logfiles, so that folder
  // must exist before any connection.
  SftpTest() { fs::create_directories(station / "logfiles"); }
  void SetUp() override { use(server); }
  void TearDown() override { unsetenv("HALVIK_SFTP_PORT"); }
  // connect_sftp takes its port from this variable, so after use() every later connect() and
  // uploadSFTP reaches server s while the host name stays the same.
  void use(const test::SftpTestServer& s) {
    setenv("HALVIK_SFTP_PORT", std::to_string(s.port()).c_str(), 1);
  }
  // Always logs in with the fixture server's user and password; the other servers these tests
  // switch to are started with the same credentials, so this keeps working after use().
  std::unique_ptr<SftpConnection> connect(const std::string& host = "127.0.0.1") {
    return connect_sftp(station.path(), host, server.user(), server.password());
  }
  fs::path known_hosts() const { return station / "logfiles/known_hosts"; }

  // Members are built in declaration order, so keys and station exist before server writes its
  // host key under keys.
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
  // A single line shows the first connection wrote exactly one entry, under the bracketed name
  // with the test port.
  ASSERT_THAT(lines, SizeIs(1));
  // OpenSSH's form for a server off port 22.
  EXPECT_THAT(lines[0], ::testing::StartsWith("[127.0.0.1]:" + std::to_string(server.port()) +
                                              " ssh-ed25519 AAAA"));

  // The inode stays the same only if the file was left in place; writing a new file and renaming
  // it over the old one would give a new inode, and comparing lines then shows the content is
  // unchanged too.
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

// Host names are compared as written, not resolved, so the same server reached as "localhost" is a
// second entry appended after the first.
TEST_F(SftpTest, AnotherFormOfTheNameIsANewHost) {
  connect("127.0.0.1")->close();
  log.clear();
  connect("localhost")->close();
  EXPECT_EQ(log.count("New host - will accept any host key\n"), 1u);
  auto lines = file_lines(known_hosts());
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_THAT(lines[1], ::testing::StartsWith("[localhost]:" + std::to_string(server.port()) +
                                              " ssh-ed25519 "));
}

TEST_F(SftpTest, AChangedKeyIsRefusedWithBothFingerprints) {
  connect()->close();
  const std::string learnt = test::read_file(known_hosts());
  const std::string name = "[127.0.0.1]:" + std::to_string(server.port());
  // stored is the entry learnt under the bracketed name with the fixture server's port; its type
  // and key text are reused in each pass below.
  const HostKey stored = known_host_keys(learnt, name).at(0);
  // Stopping the first server leaves only the impostor to answer in each loop pass.
  server.stop();
  // Another key of the same type, and a key of another type (which the
  // station did not ask for).
  const struct {
    const char* key_type;
    const char* offered;
  } cases[] = {{"ssh-ed25519", "offered ssh-ed25519 SHA256:"},
               {"ssh-rsa", "offered ssh-rsa SHA256:"}};
  for (const auto& c : cases) {
    // Each pass uses a fresh key folder, so the impostor's host key differs from the stored one.
    test::TempDir other_keys;
    test::SftpTestServer impostor(other_keys / "host_key", server.user(), server.password(),
                                  {.key_type = c.key_type});
    // Known under the port the station uses now.
    station.write("logfiles/known_hosts", "[127.0.0.1]:" + std::to_string(impostor.port()) + " " +
                                              stored.type + " " + stored.base64 + "\n");
    // Points the port at the impostor, whose port number is in the known_hosts line written just
    // above, so the station meets a known name offering a different key.
    use(impostor);
    log.clear();
    try {
      connect();
      ADD_FAILURE() << "a changed host key was accepted: " << c.key_type;
    } catch (const TransferError& e) {
      // kind() names the class of failure; a key mismatch must come out as "HostKeyError", not as
      // another kind of transfer failure.
      EXPECT_EQ(e.kind(), "HostKeyError") << c.key_type << ": " << e.what();
    }
    const std::string impostor_name = "[127.0.0.1]:" + std::to_string(impostor.port());
    const std::string line = log.text();
    EXPECT_THAT(line, HasSubstr("The host key of " + impostor_name + " has changed"));
    EXPECT_THAT(line, HasSubstr("stored ssh-ed25519 " + host_key_fingerprint(stored)));
    EXPECT_THAT(line, HasSubstr(c.offered));
    EXPECT_THAT(line, HasSubstr("delete the line of " + impostor_name +
                                " from logfiles/known_hosts to trust the new key"));
    // The refusal message must carry only the name, both fingerprints and how to trust the new
    // key, without key exchange detail or the login password.
    EXPECT_THAT(line, Not(HasSubstr("kex")));
    EXPECT_THAT(line, Not(HasSubstr(server.password())));
    // Refused every time, not only once, and the stored key stays.
    EXPECT_THROW(connect(), TransferError);
    // The refusal must neither replace nor add to the stored entry: exactly the one old key is
    // still listed under the impostor's name.
    EXPECT_EQ(known_host_keys(test::read_file(known_hosts()), impostor_name),
              std::vector<HostKey>{stored});
  }
}

TEST_F(SftpTest, AHostLearntUnderItsPlainNameIsStillKnown) {
  // Stations stored the plain name before ports were written.
  connect()->close();
  const HostKey key = known_host_keys(test::read_file(known_hosts()),
                                      "[127.0.0.1]:" + std::to_string(server.port()))
                          .at(0);
  // Rewrites the file with the same key under the bare address, without brackets or port;
  // connecting on the test port must still match it and must not append a bracketed entry, as the
  // single line afterwards shows.
  station.write("logfiles/known_hosts", "127.0.0.1 " + key.type + " " + key.base64 + "\n");
  log.clear();
  connect()->close();
  EXPECT_EQ(log.count("New host"), 0u);
  EXPECT_EQ(file_lines(known_hosts()).size(), 1u);
}

TEST(KnownHostName, IsTheHostOnPort22AndBracketedWithItsPortElsewhere) {
  // Port 22 leaves the name bare; any other port brackets the host and appends ":port", and an
  // IPv6 address such as "::1" is bracketed the same way so its colons stay apart from the port's.
  EXPECT_EQ(known_host_name("files.example.org", 22), "files.example.org");
  EXPECT_EQ(known_host_name("files.example.org", 2222), "[files.example.org]:2222");
  EXPECT_EQ(known_host_name("::1", 2222), "[::1]:2222");
}

TEST_F(SftpTest, AKnownHashedEntryIsAccepted) {
  connect()->close();
  const HostKey key = known_host_keys(test::read_file(known_hosts()),
                                      "[127.0.0.1]:" + std::to_string(server.port()))
                          .at(0);
  // The same key under a hashed plain name (salt "0123456789abcdefghij", as ssh-keygen -H writes).
  station.write("logfiles/known_hosts", "|1|MDEyMzQ1Njc4OWFiY2RlZmdoaWo=|" +
                                            std::string("P3NuU2vwRAeUmJ41UlgmewUXwQs=") + " " +
                                            key.type + " " + key.base64 + "\n");
  // Lookup by the bare address must find exactly one key in the hashed entry, so matching cannot
  // rest on comparing the stored name as text.
  ASSERT_THAT(known_host_keys(test::read_file(known_hosts()), "127.0.0.1"), SizeIs(1));
  log.clear();
  connect()->close();
  EXPECT_EQ(log.count("New host"), 0u);
}

TEST_F(SftpTest, ARefusedLoginStoresNoKey) {
  // A wrong password fails the login, and the host key seen before it must not be stored:
  // known_hosts holds no text afterwards and no caching line is logged.
  EXPECT_THROW(connect_sftp(station.path(), "127.0.0.1", server.user(), "Wrong-Pass 9"),
               TransferError);
  EXPECT_EQ(test::read_file(known_hosts()), "");
  EXPECT_THAT(log.text(), Not(HasSubstr("Wrong-Pass 9")));
  EXPECT_EQ(log.count("Connected to new host"), 0u);
}

TEST_F(SftpTest, TwoNewHostsAtOnceAreBothKept) {
  // Two first connections race under different names; if each read the file before the other wrote
  // and then wrote back its own copy, one line would be lost, so two lines afterwards show both
  // writes survived.
  std::thread a([&] { connect("127.0.0.1")->close(); });
  std::thread b([&] { connect("localhost")->close(); });
  a.join();
  b.join();
  EXPECT_THAT(file_lines(known_hosts()), SizeIs(2));
}

TEST_F(SftpTest, FilesAreWrittenReadAppendedAndListed) {
  auto sftp = connect();
  // put creates or replaces a file, while append adds to an existing one and creates new.txt when
  // it is absent; get returns the whole content.
  sftp->put("tracking.txt", "a\t1.0\t0\n");
  sftp->append("tracking.txt", "b\t2.0\t30\n");
  sftp->append("new.txt", "c\n");
  EXPECT_EQ(sftp->get("tracking.txt"), "a\t1.0\t0\nb\t2.0\t30\n");
  EXPECT_EQ(test::read_file(server.root() / "new.txt"), "c\n");
  auto names = sftp->list_names();
  // list_names promises no order, so names are sorted before comparing; the server root held
  // nothing but these two files.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"new.txt", "tracking.txt"}));
  // Reading a file that does not exist raises TransferError rather than returning empty text.
  EXPECT_THROW(sftp->get("absent.txt"), TransferError);
}

TEST_F(SftpTest, UploadPutsTheFilesIntoTheRemotePath) {
  fs::create_directories(station / "audio");
  fs::create_directories(server.root() / "incoming");
  station.write("audio/one.mp3", "one mp3");
  station.write("audio/two.mp3", "two mp3");
  // The remote path "incoming" names a directory here, so the file lands in incoming/one.mp3; ok
  // is 1 and the message names the host. An empty path below puts the file in the server's root.
  EXPECT_EQ(uploadSFTP(station.path(), "127.0.0.1", server.user(), server.password(),
                       {"audio/one.mp3", "audio/two.mp3"}, "incoming"),
            (SendResult{1, "audio file(s) uploaded to 127.0.0.1"}));
  EXPECT_EQ(test::read_file(server.root() / "incoming/one.mp3"), "one mp3");
  EXPECT_EQ(test::read_file(server.root() / "incoming/two.mp3"), "two mp3");
  EXPECT_TRUE(log.has_line("audio/two.mp3 uploaded to 127.0.0.1"));
  uploadSFTP(station.path(), "127.0.0.1", server.user(), server.password(), {"audio/one.mp3"}, "");
  EXPECT_EQ(test::read_file(server.root() / "one.mp3"), "one mp3");
}

TEST_F(SftpTest, AnEmptyUploadListOnlyLearnsTheKey) {
  // Even with nothing to send, uploadSFTP connects, so the host key is learnt, yet no file appears
  // and no failure is logged.
  uploadSFTP(station.path(), "127.0.0.1", server.user(), server.password(), {}, "incoming");
  EXPECT_THAT(file_lines(known_hosts()), SizeIs(1));
  EXPECT_TRUE(fs::is_empty(server.root()));
  EXPECT_EQ(log.count("could not upload"), 0u);
}

TEST_F(SftpTest, AnUploadIsRenamedIntoPlaceOnlyWhenComplete) {
  fs::create_directories(station / "audio");
  station.write("audio/one.mp3", "one mp3");
  // An older file of the same name is replaced.
  std::ofstream(server.root() / "one.mp3") << "an older recording";
  // The rename onto the older file replaces it only once the new content is complete, and no
  // ".part" name is left behind.
  uploadSFTP(station.path(), "127.0.0.1", server.user(), server.password(), {"audio/one.mp3"}, "");
  EXPECT_EQ(test::read_file(server.root() / "one.mp3"), "one mp3");
  EXPECT_FALSE(fs::exists(server.root() / "one.mp3.part"));

  // A server that dies in the middle of the upload leaves only the part file.
  test::SftpTestServer dying(keys / "host_key", server.user(), server.password(),
                             {.die_after_bytes = 200'000});
  use(dying);
  // 1 << 20 is 1048576 bytes, well past the 200000 bytes after which the dying server stops, so
  // the cut falls mid-transfer and the final name never appears.
  station.write("audio/page.mp3", std::string(1 << 20, 'x'));
  log.clear();
  // Credentials are still the fixture server's; the dying server was started with the same ones
  // and the same host key file.
  uploadSFTP(station.path(), "127.0.0.1", server.user(), server.password(), {"audio/page.mp3"}, "");
  EXPECT_TRUE(log.has_line("could not upload to 127.0.0.1 by SFTP")) << log.text();
  EXPECT_FALSE(fs::exists(dying.root() / "page.mp3"));
  EXPECT_TRUE(fs::exists(dying.root() / "page.mp3.part"));
}

TEST_F(SftpTest, AFailedUploadIsLoggedAndStopsAtTheFailure) {
  fs::create_directories(station / "audio");
  station.write("audio/one.mp3", "one mp3");
  station.write("audio/three.mp3", "three mp3");
  // missing.mp3 fails after one.mp3 is sent, and three.mp3 is never tried; the failure is logged
  // with a traceback.
  uploadSFTP(station.path(), "127.0.0.1", server.user(), server.password(),
             {"audio/one.mp3", "audio/missing.mp3", "audio/three.mp3"}, "");
  EXPECT_TRUE(fs::exists(server.root() / "one.mp3"));
  EXPECT_FALSE(fs::exists(server.root() / "three.mp3"));
  EXPECT_THAT(log.text(), HasSubstr("Traceback"));
  EXPECT_TRUE(log.has_line("could not upload to 127.0.0.1 by SFTP"));
  // A remote path that is no directory fails too.
  log.clear();
  const SendResult nowhere = uploadSFTP(station.path(), "127.0.0.1", server.user(),
                                        server.password(), {"audio/one.mp3"}, "nowhere");
  EXPECT_TRUE(log.has_line("could not upload to 127.0.0.1 by SFTP"));
  // The outcome says why, for the outbox's retry line.
  EXPECT_EQ(nowhere.ok, 0);
  EXPECT_THAT(nowhere.message, HasSubstr("no remote directory nowhere on 127.0.0.1"));
  EXPECT_THAT(log.text(), Not(HasSubstr(server.password())));
}

TEST(SftpTimeout, ADeadServerFailsWithinTheTimeOut) {
  test::TempDir station;
  fs::create_directories(station / "logfiles");
  test::CapturedLog log;
  // SilentPort gives a port where no server ever speaks, so the connection attempt must give up as
  // "ConnectionError" instead of hanging.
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
  // The stalling server completes the login, so connect_sftp returns; the stall hits the next
  // request, and get must fail as "TimeoutError" within the bound.
  test::SftpTestServer stalling(keys / "host_key", "station", "pw", {.stall = true});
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
  // Unset first so a value left by another test cannot hide the default of 22.
  unsetenv("HALVIK_SFTP_PORT");
  EXPECT_EQ(sftp_port(), 22);
  setenv("HALVIK_SFTP_PORT", "2222", 1);
  EXPECT_EQ(sftp_port(), 2222);
  unsetenv("HALVIK_SFTP_PORT");
}

}  // namespace
}  // namespace halvik
