#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "notify/transfer_error.h"

namespace halvik {

// The port of the FTP server for uploads of recordings: 21, or the
// installation setting FTP_PORT (environment HALVIK_FTP_PORT).
int upload_ftp_port();

struct FtpLogin {
  std::string server;
  int port = 21;
  std::string username;
  std::string password;
};

// One FTP session: connect and log in, then any number of transfers over the
// same control connection, then QUIT. Passive-mode data connections, binary
// transfers; 10 s to connect and for every later wait on the server. Remote
// names are sent as given (relative to the login directory unless they start
// with "/"); a name holding a line end or a NUL is refused. Failures throw
// TransferError: kind "ConnectionError" when the server cannot be reached,
// "LoginError" when it refuses the login, "TransferError" for a refused or
// broken transfer, "FileNotFoundError" for a local file that cannot be read,
// "TimeoutError" when no byte moved for 10 s. What is received (a file, a
// listing) is capped at 16 MiB: a broken server cannot fill the memory.
class FtpClient {
 public:
  explicit FtpClient(FtpLogin login);
  ~FtpClient();  // ends the session with QUIT when one is open
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  // Connects and logs in.
  void open();
  // Stores `data` as `remote_name`, replacing what is there.
  void store(std::string_view remote_name, std::string_view data);
  // Stores the bytes of the local `file` as `remote_name`: written as
  // part_name(remote_name), then renamed, so `remote_name` never holds a
  // part of the file.
  void store_file(std::string_view remote_name, const std::filesystem::path& file);
  // Appends `data` to `remote_name` (APPE: the server creates it when absent).
  void append(std::string_view remote_name, std::string_view data);
  // The whole content of `remote_name` (RETR).
  std::string retrieve(std::string_view remote_name);
  // The names in `directory` ("" for the login directory), as NLST gives them.
  std::vector<std::string> list_names(std::string_view directory = "");
  // Ends the session with QUIT; the client can be opened again.
  void quit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvik
