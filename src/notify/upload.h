#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "notify/send_result.h"

namespace halvik {

// Uploads the recordings `audio_files` (paths relative to `workdir` unless
// absolute), in order, to the FTP server `ftp_server` on the upload FTP port
// (upload_ftp_port()). Each file is stored under `remotepath` + its base name
// - plain concatenation, so a directory needs its trailing "/". Logs
// "<path> uploaded to <ftp_server>" per file and "returning" at the end, and
// returns ok 1 with "audio file(s) uploaded to <ftp_server>". Any failure
// stops the upload (files stored before it stay on the server), logs its
// trace and returns ok 0 with the kind of failure, its message and
// " While trying to upload to <ftp_server>". Never throws.
SendResult uploadFTP(const std::filesystem::path& workdir, const std::string& ftp_server,
                     const std::string& ftp_username, const std::string& ftp_password,
                     const std::vector<std::string>& audio_files,
                     const std::string& remotepath = "");

// The same upload by SFTP, through connect_sftp: each file goes into the
// remote directory `remotepath` ("" for the login directory) under its base
// name, its size confirmed on the server. Logs "<path> uploaded to
// <ftp_server>" per file; a failure stops the upload and is logged with its
// trace and "could not upload to <ftp_server> by SFTP". Returns the outcome
// as uploadFTP does (the failure's kind and text). Never throws.
SendResult uploadSFTP(const std::filesystem::path& workdir, const std::string& ftp_server,
                      const std::string& ftp_username, const std::string& ftp_password,
                      const std::vector<std::string>& audio_files,
                      const std::string& remotepath = "");

}  // namespace halvik
