#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "redundancy/redundancy_state.h"

namespace halvik {

// The tone tracking file as the alert worker reads and appends it. Each call
// opens and closes its own connection; failures throw (TransferError for the
// server, FileError for a local file) and are logged by the caller.
class ToneTrackingFile {
 public:
  virtual ~ToneTrackingFile() = default;
  // The whole file as text (FTP: RETR). An absent file is a failure.
  virtual std::string read_all() = 0;
  // Appends `line` - whole lines with their line ends, e.g. from
  // tone_tracking_line() - creating the file when absent (FTP: APPE). A local
  // file gets the text in one write in append mode, so lines of stations
  // sharing one disk never interleave.
  virtual void append(std::string_view line) = 0;
};

// The tone tracking file that `state` names: on the redundancy server by FTP
// or SFTP (connect_sftp, host keys in `workdir`) in ftp mode, a path on this
// machine (relative to `workdir` unless absolute) in local mode. nullptr for
// any other `file_access`: there is no file to read or append.
std::unique_ptr<ToneTrackingFile> open_tone_tracking_file(const std::filesystem::path& workdir,
                                                          const RedundancyState& state);

}  // namespace halvik
