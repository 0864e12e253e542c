#pragma once

#include <filesystem>
#include <memory>

#include "redundancy/redundancy_state.h"

namespace halvik {

// The start-up clearing of the shared files, for the mode that
// `file_access` names (whenever it was read, also when a later key failed):
// - ftp mode, over FTP on ftp_port or over SFTP (ftp_port 22, through
//   connect_sftp): the tone tracking file is emptied and the instance
//   tracking file created empty when absent; logs "successfully created ..."
//   and "successfully cleared <tone_tracking_file> on <ftp_server>", or the
//   trace and "could not clear <tone_tracking_file> or <HVK_tracking_file>
//   on <ftp_server>";
// - local mode: the tone tracking file (relative to `workdir` unless
//   absolute) is emptied; "successfully cleared <tone_tracking_file>" or the
//   trace and "could not clear <tone_tracking_file>".
// A value the clearing needs that was not read stops it there with a trace.
// Never throws.
void clear_tracking_files(const std::filesystem::path& workdir, const RedundancyLoad& load);

// The start-up step: loads redundant.cfg from `workdir`, clears the shared
// files and returns the redundancy state for the rest of the run.
std::shared_ptr<const RedundancyState> start_redundancy(const std::filesystem::path& workdir);

}  // namespace halvik
