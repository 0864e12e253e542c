/*
 * Starts the FTP and SFTP test servers as Python processes. Each server gets its own temporary
 * directory, whose root subfolder is the login directory. Both constructors build their arguments
 * in the initializer list. This relies on dir_, user_ and password_ being declared before
 * process_, as the header does.
 */
#include "support/file_servers.h"

#include <string>
#include <vector>

namespace halvik::test {

namespace {

// Makes the login directory before the server starts.
std::string made_root(const TempDir& dir) {
  // Called while the argument list is built, so the folder exists before the server starts; the
  // returned path becomes the --root value.
  std::filesystem::create_directories(dir / "root");
  return (dir / "root").string();
}

std::vector<std::string> sftp_arguments(const std::string& root, const std::string& host_key,
                                        const std::string& user, const std::string& password,
                                        const SftpServerOptions& options) {
  // --die-after is passed even when it is 0. key_type is the type of host key to make when the
  // host_key file does not exist yet.
  std::vector<std::string> args = {
      "--root",         root,          "--host-key",
      host_key,         "--user",      user,
      "--password",     password,      "--key-type",
      options.key_type, "--die-after", std::to_string(options.die_after_bytes)};
  // --stall is a bare flag, added only when requested.
  if (options.stall) args.push_back("--stall");
  return args;
}

}  // namespace

// user_ and password_ are read after being moved into, because they are initialized before
// process_.
FtpTestServer::FtpTestServer(std::string user, std::string password, long die_after_bytes)
    : user_(std::move(user)),
      password_(std::move(password)),
      process_("ftp_server.py",
               {"--root", made_root(dir_), "--log", (dir_ / "commands.log").string(), "--user",
                user_, "--password", password_, "--die-after", std::to_string(die_after_bytes)},
               "FTP test server") {}

std::string FtpTestServer::commands() const {
  // Returns what the server has written to its log so far.
  return dir_.read("commands.log");
}

SftpTestServer::SftpTestServer(std::filesystem::path host_key, std::string user,
                               std::string password, SftpServerOptions options)
    : user_(std::move(user)),
      password_(std::move(password)),
      process_("sftp_server.py",
               sftp_arguments(made_root(dir_), host_key.string(), user_, password_, options),
               "SFTP test server") {}

}  // namespace halvik::test
