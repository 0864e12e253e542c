/*
 * Uploads recordings by FTP or SFTP and reports the outcome as a SendResult, with every exception
 * caught. Both paths resolve each local file against the working directory, name the remote file
 * by its base name and stop at the first failure. FTP joins remotepath and name by plain
 * concatenation, while SFTP checks that the directory exists and adds a missing slash.
 */
#include "notify/upload.h"

#include "base/logger.h"
#include "notify/ftp_client.h"
#include "notify/sftp_client.h"

namespace halvik {

namespace fs = std::filesystem;

namespace {

// Only '/' splits: "rec/a.mp3" gives "a.mp3", a path without a slash comes back whole, and one
// ending in '/' gives "".
std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

fs::path local_path(const fs::path& workdir, const std::string& path) {
  fs::path p(path);
  return p.is_relative() ? workdir / p : p;
}

}  // namespace

SendResult uploadFTP(const fs::path& workdir, const std::string& ftp_server,
                     const std::string& ftp_username, const std::string& ftp_password,
                     const std::vector<std::string>& audio_files, const std::string& remotepath) {
  // Either handler fills these, so the trace and the reply are built once after the try, whatever
  // was thrown.
  std::string kind, message;
  try {
    FtpClient ftp(FtpLogin{ftp_server, upload_ftp_port(), ftp_username, ftp_password});
    ftp.open();
    for (const auto& path : audio_files) {
      ftp.store_file(remotepath + base_name(path), local_path(workdir, path));
      print(path + " uploaded to " + ftp_server);
    }
    ftp.quit();
    print("returning");
    return {1, "audio file(s) uploaded to " + ftp_server};
  } catch (const TransferError& e) {
    kind = e.kind();
    message = e.what();
  } catch (const std::exception& e) {
    kind = "InternalError";
    message = e.what();
  }
  print_trace("uploadFTP", std::runtime_error(kind + ": " + message));
  return {0,
          kind + "\n" + message + "\n(trace in the log)\n While trying to upload to " + ftp_server};
}

SendResult uploadSFTP(const fs::path& workdir, const std::string& ftp_server,
                      const std::string& ftp_username, const std::string& ftp_password,
                      const std::vector<std::string>& audio_files, const std::string& remotepath) {
  try {
    auto sftp = connect_sftp(workdir, ftp_server, ftp_username, ftp_password);
    for (const auto& path : audio_files) {
      std::string target = base_name(path);
      if (!remotepath.empty()) {
        // Checked again before every file, and only when a directory is given; an empty file list
        // never contacts it.
        if (!sftp->is_directory(remotepath))
          throw TransferError("TransferError",
                              "no remote directory " + remotepath + " on " + ftp_server);
        // Example: remotepath "in" or "in/" with "rec/a.mp3" both give "in/a.mp3".
        target = remotepath + (remotepath.back() == '/' ? "" : "/") + target;
      }
      sftp->put_file(target, local_path(workdir, path));
      print(path + " uploaded to " + ftp_server);
    }
    sftp->close();
    return {1, "audio file(s) uploaded to " + ftp_server};
  } catch (...) {
    print_trace("uploadSFTP", std::current_exception());
    print("could not upload to " + ftp_server + " by SFTP");
    std::string reason = "unknown failure";
    // Rethrowing inside the catch-all recovers the exception's type, so a TransferError keeps its
    // kind in the reason and anything else falls back to its what() or the default text.
    try {
      throw;
    } catch (const TransferError& e) {
      reason = e.kind() + ": " + e.what();
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
    }
    return {0, reason + " While trying to upload to " + ftp_server + " by SFTP"};
  }
}

}  // namespace halvik
