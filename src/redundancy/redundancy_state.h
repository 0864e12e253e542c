#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvik {

// How this station works together with other stations on the same channel,
// read from redundant.cfg once during start-up and fixed afterwards: every
// thread reads it without a lock.
struct RedundancyState {
  bool redundant = false;
  // Seconds a backup waits before it looks for the pages in the tone
  // tracking file; 0 for the primary and whenever redundancy is off.
  long long redundant_delay = 0;
  // "ftp": the shared files lie on a server (SFTP when ftp_port is 22);
  // "local": the tone tracking file is a path on this machine.
  std::string file_access;
  std::string tone_tracking_file;
  double redundant_down_alert_time = 300;
  std::string redundant_instance_alias;
  // ftp mode only.
  std::string ftp_server;
  long long ftp_port = 21;
  std::string ftp_username;
  std::string ftp_password;
  std::string hvk_tracking_file;  // the instance tracking file
  std::string redundant_admin_email;

  bool on_server() const { return file_access == "ftp"; }
  bool uses_sftp() const { return ftp_port == 22; }
  // The instance watch runs when redundancy is on and the files are on a server.
  bool watch_enabled() const { return redundant && on_server(); }
  // Seconds between two starts of the instance watch.
  double watch_interval() const { return 0.33 * redundant_down_alert_time; }
};

// The result of reading redundant.cfg: the state, and the keys that were
// read (or given their default), in lower case and in the order they were
// read. Reading stops at the first required key that is missing or cannot be
// read; the keys read before it still serve the start-up clearing.
struct RedundancyLoad {
  RedundancyState state;
  std::vector<std::string> keys_read;
  // Whether `key` (in any case) was read.
  bool has(std::string_view key) const;
};

// Reads redundant.cfg (only its first section, keys without regard to case).
// No file: redundancy off, nothing logged. A file that is no settings file:
// redundancy off, with one log line saying why. A required key missing or
// unreadable: its trace is logged and redundancy stays off. The FTP password
// never reaches the log.
RedundancyLoad load_redundancy(const std::filesystem::path& file);

}  // namespace halvik
