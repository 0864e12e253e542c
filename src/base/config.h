#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/number.h"
#include "base/thread_safety.h"

namespace halvik {

class SettingsFile;  // base/settings_file.h

// The in-memory settings: the values of config.cfg's section "Section1" that
// the station manages. Texts are held decoded (passwords in plain text,
// `instance_id` empty for "none").
struct Config {
  std::string kelo_api_key;
  std::string email_user;
  std::string email_from;
  std::string email_pwd;
  std::string email_server;
  long long email_port = 587;
  std::string email_security = "STARTTLS";
  std::string upload_ftp_server;
  long long upload_ftp_port = 21;
  std::string upload_ftp_username;
  std::string upload_ftp_password;
  std::string upload_ftp_remote_path;
  std::string upload_file_prefix;
  double tone_offset = 0;   // required
  std::string mp3_bitrate;  // required
  long long bcc = 0;
  long long copy_from_email = 0;
  std::string email_priority = "3";
  Number update_interval{60LL};
  std::string audio_channel = "mono";
  long long email_authentication = 1;
  long long keep_wav = 0;  // read, never stored
  // How long a delivery that keeps failing is tried again before it is given
  // up; 0 or less means the default. Read, never stored.
  double outbox_expire_hours = 24;
  // Who gets the station's notices (a delivery given up), comma-separated;
  // empty: the log and the GUI only. Read, never stored.
  std::string admin_email;
  // The station's health conditions (0 turns one off). Read, never stored.
  double stuck_audio_minutes = 5;
  double clipping_percent = 1;
  double input_lost_seconds = 30;
  double quiet_days = 0;
  std::string test_pages;  // "<tone set> <weekday> <HH:MM> <minutes>; ..."
  long long start_headless = 0;
  long long allow_remote_access = 0;
  long long gui_remote_access_port = 8080;
  std::string instance_id;
  std::string email_send_sequential = "none";
  long long input_device_index = 0;   // required
  long long output_device_index = 0;  // required
  Number audio_threshold{0LL};        // required; an integer after start-up

  friend bool operator==(const Config&, const Config&) = default;
};

// Holds the in-memory settings so that readers on any thread always see
// whole values: a reader takes a snapshot, a writer publishes a changed copy.
class SettingsStore {
 public:
  SettingsStore() : current_(std::make_shared<const Config>()) {}
  explicit SettingsStore(Config c) : current_(std::make_shared<const Config>(std::move(c))) {}

  std::shared_ptr<const Config> get() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return current_;
  }
  // Applies `change` to a copy and publishes it; concurrent updates are serialised.
  void update(const std::function<void(Config&)>& change) EXCLUDES(update_mutex_, mutex_) {
    MutexLock writer(update_mutex_);
    Config next = *get();
    change(next);
    auto published = std::make_shared<const Config>(std::move(next));
    MutexLock lock(mutex_);
    current_ = std::move(published);
  }
  void replace(Config c) {
    update([&](Config& target) { target = std::move(c); });
  }

 private:
  mutable Mutex mutex_;
  Mutex update_mutex_;
  std::shared_ptr<const Config> current_ GUARDED_BY(mutex_);
};

// Result of the start-up read of config.cfg.
struct ConfigLoad {
  Config config;
  // Empty when every required key was read; otherwise one line naming the
  // file, the key and the problem.
  std::optional<std::string> problem;
};

// The start-up read: reads `file` (config.cfg) with every default and derived
// default, and prints the failure's trace as the station does.
ConfigLoad read_config(const std::filesystem::path& file);

// A station's config.cfg: reads it, saves the settings into it, and
// remembers what it held when this object last read or wrote it, so that the
// save at exit leaves an operator's hand edit alone.
class ConfigFile {
 public:
  explicit ConfigFile(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  // read_config, remembering what the file held.
  ConfigLoad read() EXCLUDES(mutex_);

  // Saves `config`, carrying over everything but the managed keys. Throws
  // (SettingsError) before the file is opened when a store or the fresh read
  // fails, so the file stays as it was. Saves never interleave; the file is
  // replaced as a whole (never left half written) and is for its owner only.
  void write(const Config& config) EXCLUDES(mutex_);

  // The save at the orderly exit: as write, but a file that changed on disk
  // since this object last read or wrote it (an operator's hand edit) is
  // left alone, with a line saying so, and a failed save is logged. Returns
  // true when the settings were saved.
  bool write_at_exit(const Config& config) EXCLUDES(mutex_);

 private:
  void save_locked(const Config& config, SettingsFile file) REQUIRES(mutex_);

  const std::filesystem::path path_;
  Mutex mutex_;
  // What the file held when last read or written here; unset before that,
  // nullopt inside when it did not exist.
  std::optional<std::optional<std::string>> known_ GUARDED_BY(mutex_);
};

// The raw view of `file` as JSON, with the device name lists added to "Section1".
// Throws when the file cannot be read or has no "Section1".
std::string send_config_json(const std::filesystem::path& file,
                             const std::vector<std::string>& input_devices,
                             const std::vector<std::string>& output_devices);

// Takes the fields of {"Section1": {...}} into `store` in their order, each at
// once. Throws std::invalid_argument for data that is not JSON or has no
// object "Section1" (nothing changes), and at the first missing or
// unconvertible field (earlier fields stay in effect): true, false, null,
// arrays and objects never convert, and the fields taken as sent must be JSON
// strings. Saving and reloading are the caller's next steps.
void receive_config_fields(SettingsStore& store, std::string_view data);

}  // namespace halvik
