/*
 * Turns the redundancy settings into places to reach the shared files: an FTP login, a local path
 * taken against the working directory, and a remote path split at its last slash.
 */
#include "redundancy/shared_files.h"

namespace halvik {

FtpLogin redundancy_ftp_login(const RedundancyState& state) {
  return FtpLogin{state.ftp_server, static_cast<int>(state.ftp_port), state.ftp_username,
                  state.ftp_password};
}

std::filesystem::path local_tracking_path(const std::filesystem::path& workdir,
                                          const std::string& path) {
  std::filesystem::path p(path);
  return p.is_relative() ? workdir / p : p;
}

// "/a/b.txt" gives "/a", "/b.txt" gives "/" (slash at 0), and "b.txt" gives "" for the login
// directory.
std::string remote_folder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string remote_base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace halvik
