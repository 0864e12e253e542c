#include "support/file_servers.h"

namespace halvik::test {

namespace {

// Makes the login directory before the server starts.
std::string made_root(const TempDir& dir) {
  std::filesystem::create_directories(dir / "root");
  return (dir / "root").string();
}

}  // namespace

FtpTestServer::FtpTestServer(std::string user, std::string password)
    : user_(std::move(user)),
      password_(std::move(password)),
      process_("FTP test server",
               {"/usr/bin/python3", HALVIK_SOURCE_DIR "/tests/support/ftp_server.py", "--root",
                made_root(dir_), "--log", (dir_ / "commands.log").string(), "--user", user_,
                "--password", password_}) {}

std::string FtpTestServer::commands() const {
  return dir_.read("commands.log");
}

SftpTestServer::SftpTestServer(std::filesystem::path host_key, std::string user,
                               std::string password)
    : user_(std::move(user)),
      password_(std::move(password)),
      process_("SFTP test server",
               {"/usr/bin/python3", HALVIK_SOURCE_DIR "/tests/support/sftp_server.py", "--root",
                made_root(dir_), "--host-key", host_key.string(), "--user", user_, "--password",
                password_}) {}

}  // namespace halvik::test
