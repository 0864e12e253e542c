/*
 * Empties the shared tracking files when the station starts, using whatever keys redundant.cfg
 * yielded before any failure; start_redundancy loads the file, runs the clearing and then freezes
 * the state into a shared const object. In ftp mode the tone tracking file is overwritten empty
 * over FTP or SFTP, and the instance tracking file is created only when its folder listing lacks
 * it. In local mode only the tone tracking file is replaced. A key that was not read throws
 * MissingValue, which clear_tracking_files catches and logs like any other failure.
 */
#include "redundancy/startup_clearing.h"

#include <algorithm>

#include "base/files.h"
#include "base/logger.h"
#include "notify/ftp_client.h"
#include "notify/sftp_client.h"
#include "redundancy/shared_files.h"

namespace halvik {

namespace fs = std::filesystem;

namespace {

// A value the clearing needs that redundant.cfg did not give.
struct MissingValue : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Checks that the key was read, not its value, so a key read with an empty value passes;
// RedundancyLoad::has lowercases, so "HVK_tracking_file" matches the key "hvk_tracking_file".
void need(const RedundancyLoad& load, const char* key) {
  if (!load.has(key))
    throw MissingValue(std::string("redundant.cfg gave no ") + key + " to clear the shared files");
}

// Whether the remote file `path` is among `names`, the listing of its folder.
bool listed(const std::vector<std::string>& names, const std::string& path) {
  // Both sides are cut to their last part, so a listing entry given as a path and one given as a
  // bare name match alike.
  const std::string wanted = remote_base_name(path);
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return remote_base_name(name) == wanted; });
}

void clear_by_ftp(const RedundancyLoad& load) {
  const RedundancyState& s = load.state;
  need(load, "ftp_server");
  need(load, "ftp_username");
  need(load, "ftp_password");
  FtpClient ftp(redundancy_ftp_login(s));
  ftp.open();
  // The tone file is emptied before HVK_tracking_file is checked, so a load that stopped at that
  // key still clears it; the throw then skips quit and the success lines.
  ftp.store(s.tone_tracking_file, "");
  need(load, "HVK_tracking_file");
  // An existing instance tracking file is left as it is, so the heartbeat lines of other stations
  // survive this station's restart.
  if (!listed(ftp.list_names(remote_folder(s.hvk_tracking_file)), s.hvk_tracking_file)) {
    ftp.store(s.hvk_tracking_file, "");
    print("successfully created " + s.hvk_tracking_file + " on " + s.ftp_server);
  }
  ftp.quit();
  print("successfully cleared " + s.tone_tracking_file + " on " + s.ftp_server);
}

void clear_by_sftp(const fs::path& workdir, const RedundancyLoad& load) {
  const RedundancyState& s = load.state;
  need(load, "ftp_server");
  need(load, "ftp_username");
  need(load, "ftp_password");
  auto sftp = connect_sftp(workdir, s.ftp_server, s.ftp_username, s.ftp_password);
  sftp->put(s.tone_tracking_file, "");
  need(load, "HVK_tracking_file");
  if (!listed(sftp->list_names(remote_folder(s.hvk_tracking_file)), s.hvk_tracking_file)) {
    sftp->put(s.hvk_tracking_file, "");
    print("successfully created " + s.hvk_tracking_file + " on " + s.ftp_server);
  }
  sftp->close();
  print("successfully cleared " + s.tone_tracking_file + " on " + s.ftp_server);
}

}  // namespace

void clear_tracking_files(const fs::path& workdir, const RedundancyLoad& load) {
  const RedundancyState& s = load.state;
  // No file_access means no file or a failure at the first key; there is then no mode to clear.
  if (!load.has("file_access")) return;
  if (s.file_access == "ftp") {
    try {
      if (s.uses_sftp())
        clear_by_sftp(workdir, load);
      else
        clear_by_ftp(load);
    } catch (const MissingValue& e) {
      // A missing value gets only its trace; any other failure also gets the "could not clear"
      // line.
      print_trace("clearing the shared files", e);
    } catch (...) {
      print_trace("clearing the shared files", std::current_exception());
      print("could not clear " + s.tone_tracking_file + " or " + s.hvk_tracking_file + " on " +
            s.ftp_server);
    }
  } else if (s.file_access == "local") {
    try {
      need(load, "tone_tracking_file");
      replace_file(local_tracking_path(workdir, s.tone_tracking_file), "");
      print("successfully cleared " + s.tone_tracking_file);
    } catch (const MissingValue& e) {
      print_trace("clearing the tone tracking file", e);
    } catch (...) {
      print_trace("clearing the tone tracking file", std::current_exception());
      print("could not clear " + s.tone_tracking_file);
    }
  }
}

std::shared_ptr<const RedundancyState> start_redundancy(const fs::path& workdir) {
  // The clearing runs even when the load left redundancy off, as long as file_access was read.
  RedundancyLoad load = load_redundancy(workdir / "redundant.cfg");
  clear_tracking_files(workdir, load);
  return std::make_shared<const RedundancyState>(std::move(load.state));
}

}  // namespace halvik
