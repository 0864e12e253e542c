#pragma once

#include <filesystem>
#include <string>

#include "support/python_server.h"
#include "support/temp_dir.h"

namespace halvik::test {

// A real FTP server (pyftpdlib) on 127.0.0.1 and a free port, for one user
// whose login directory is root(). Every command it receives is recorded
// (passwords masked).
class FtpTestServer {
 public:
  // `die_after_bytes` > 0: the server process ends once a file it receives
  // has that many bytes (a server that dies in the middle of an upload).
  FtpTestServer(std::string user = "station", std::string password = "ftp-Secret 1",
                long die_after_bytes = 0);
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  int port() const { return process_.port(); }
  // The login directory on this machine.
  std::filesystem::path root() const { return dir_ / "root"; }
  // The commands received so far, one per line ("PASS ****").
  std::string commands() const;

 private:
  TempDir dir_;
  std::string user_, password_;
  PythonServer process_;
};

struct SftpServerOptions {
  // Logs in, then never answers a request to open a file.
  bool stall = false;
  // > 0: the server process ends once a file it receives has that many bytes.
  long die_after_bytes = 0;
  // The type of a host key made on first start ("ssh-ed25519", "ssh-rsa").
  std::string key_type = "ssh-ed25519";
};

// A real SFTP server (asyncssh) on 127.0.0.1 and a free port, for one user
// whose login directory is root(). Its host key is kept in `host_key`: made
// on first start, reused by a server started with the same file, so a test
// can present the same key again or another one.
class SftpTestServer {
 public:
  SftpTestServer(std::filesystem::path host_key, std::string user = "station",
                 std::string password = "sftp-Secret 1", SftpServerOptions options = {});
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  int port() const { return process_.port(); }
  std::filesystem::path root() const { return dir_ / "root"; }
  void stop() { process_.stop(); }

 private:
  TempDir dir_;
  std::string user_, password_;
  PythonServer process_;
};

}  // namespace halvik::test
