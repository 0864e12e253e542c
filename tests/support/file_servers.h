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
  FtpTestServer(std::string user = "station", std::string password = "ftp-Secret 1");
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

// A real SFTP server (asyncssh) on 127.0.0.1 and a free port, for one user
// whose login directory is root(). Its Ed25519 host key is kept in
// `host_key`: made on first start, reused by a server started with the same
// file, so a test can present the same key again or another one. A stalling
// server logs in and then never answers a request to open a file.
class SftpTestServer {
 public:
  SftpTestServer(std::filesystem::path host_key, std::string user = "station",
                 std::string password = "sftp-Secret 1", bool stall = false);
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
