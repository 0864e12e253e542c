#pragma once

#include <filesystem>
#include <string>

#include "notify/ftp_client.h"
#include "redundancy/redundancy_state.h"

namespace halvik {

// Where the shared files of redundant stations are reached.

// The FTP login of the redundancy server (ftp_server on ftp_port).
FtpLogin redundancy_ftp_login(const RedundancyState& state);

// A local tracking file: relative to the working directory unless absolute.
std::filesystem::path local_tracking_path(const std::filesystem::path& workdir,
                                          const std::string& path);

// The folder part of a remote path ("" for the login directory) and its
// last part.
std::string remote_folder(const std::string& path);
std::string remote_base_name(const std::string& path);

}  // namespace halvik
