#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "notify/transfer_error.h"

namespace halvik {

// The port every SFTP connection goes to: 22, or the installation setting
// SFTP_PORT (environment HALVIK_SFTP_PORT).
int sftp_port();

// An open, logged-in SFTP connection. Remote paths are relative to the login
// directory unless they start with "/". Every failure throws TransferError.
// Closed when the object goes away.
class SftpConnection {
 public:
  struct Impl;
  explicit SftpConnection(std::unique_ptr<Impl> impl);
  ~SftpConnection();
  SftpConnection(const SftpConnection&) = delete;
  SftpConnection& operator=(const SftpConnection&) = delete;

  // Writes `data` as `remote_path`, replacing it.
  void put(std::string_view remote_path, std::string_view data);
  // Copies the local `file` to `remote_path`: written as part_name(remote_path),
  // its size confirmed on the server, then renamed (replacing `remote_path`).
  void put_file(std::string_view remote_path, const std::filesystem::path& file);
  // Appends `data` to `remote_path`, creating it when absent.
  void append(std::string_view remote_path, std::string_view data);
  // The whole content of `remote_path`.
  std::string get(std::string_view remote_path);
  // The names in `directory` ("" for the login directory), without "." and "..".
  std::vector<std::string> list_names(std::string_view directory = "");
  bool is_directory(std::string_view remote_path);
  // Closes the connection (also done by the destructor).
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

// The one way to open an SFTP connection: to `server` on the SFTP port, with
// 10 s to connect and for every later wait, logged in by password. The
// server's host key is checked against `logfiles/known_hosts` below
// `workdir` (OpenSSH format, looked up by `server` exactly as given, as
// "[server]:port" off port 22, where a line of the plain name written before
// ports were stored still counts): a server not in the file is trusted on
// first use ("New host - will accept any host key") and its key added once
// the login worked ("Connected to new host, caching its hostkey"); a server
// that offers another key than the stored one, of the same type or another,
// is refused, with a log line naming both fingerprints, before the password
// is sent. Throws TransferError when the connection, the host-key check or the
// login fails.
std::unique_ptr<SftpConnection> connect_sftp(const std::filesystem::path& workdir,
                                             const std::string& server, const std::string& username,
                                             const std::string& password);

}  // namespace halvik
