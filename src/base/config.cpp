/*
 * Reads and writes config.cfg's [Section1] through one table of field descriptions, which the
 * generic field reader, storer and JSON receiver walk to fill a Config, store it back, or apply
 * values sent by the GUI. Reading checks first whether the file can be opened, then parses it,
 * then reads the fields, turning each failure into a one-line problem in ConfigLoad rather than an
 * exception. ConfigFile keeps, under its mutex, the text it last read or saved, so a save at exit
 * can tell whether the file was edited on disk meanwhile and leave those edits alone.
 */
#include "base/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "base/files.h"
#include "base/logger.h"
#include "base/settings_file.h"
#include "base/settings_table.h"
#include "base/text_form.h"

namespace halvik {

namespace {

constexpr const char* kSection = "Section1";

// Used by email_security's derive_default, which runs after email_port has been read because
// email_port comes earlier in the table. Port 465 gives "SSL", 25 gives "none", and any other
// port, such as 587, gives "STARTTLS".
std::string security_for_port(long long port) {
  if (port == 465) return "SSL";
  if (port == 25) return "none";
  return "STARTTLS";
}

// Paired with empty_as_none for instance_id: an empty id is stored as "none" and read back as
// empty, so it survives a round trip through the file.
std::string none_as_empty(std::string id) {
  return id == "none" ? "" : id;
}
std::string empty_as_none(const std::string& id) {
  return id.empty() ? "none" : id;
}
// Only the exact lower-case "verizon" is changed; every other value passes as read.
std::string verizon_capitalised(std::string mode) {
  return mode == "verizon" ? "Verizon" : mode;
}

using K = FieldKind;
using J = JsonForm;

// The keys of config.cfg's Section1, in the order they are read; the store
// order is the order `write_config` stores them in and the GUI sends them in.
const SettingField<Config> kConfigFields[] = {
    {.key = "kelo_api_key",
     .kind = K::text,
     .member = &Config::kelo_api_key,
     .store_rank = 4,
     .json = J::text_form},
    {.key = "email_user",
     .kind = K::text,
     .member = &Config::email_user,
     .store_rank = 5,
     .json = J::text_form},
    {.key = "email_from",
     .kind = K::text,
     .member = &Config::email_from,
     .derive_default = [](Config& c) { c.email_from = c.email_user; },
     .store_rank = 6,
     .json = J::text_form},
    {.key = "email_pwd",
     .kind = K::password,
     .member = &Config::email_pwd,
     .store_rank = 7,
     .json = J::password},
    {.key = "email_server",
     .kind = K::text,
     .member = &Config::email_server,
     .store_rank = 8,
     .json = J::text_form},
    {.key = "email_port",
     .kind = K::integer,
     .member = &Config::email_port,
     .store_rank = 9,
     .json = J::integer},
    {.key = "email_security",
     .kind = K::text,
     .member = &Config::email_security,
     .derive_default = [](Config& c) { c.email_security = security_for_port(c.email_port); },
     .store_rank = 10,
     .json = J::as_sent},
    {.key = "upload_ftp_server",
     .kind = K::text,
     .member = &Config::upload_ftp_server,
     .store_rank = 23,
     .json = J::as_sent},
    {.key = "upload_ftp_port",
     .kind = K::integer,
     .member = &Config::upload_ftp_port,
     .store_rank = 24,
     .json = J::integer},
    {.key = "upload_ftp_username",
     .kind = K::text,
     .member = &Config::upload_ftp_username,
     .store_rank = 25,
     .json = J::as_sent},
    {.key = "upload_ftp_password",
     .kind = K::password,
     .member = &Config::upload_ftp_password,
     .store_rank = 26,
     .json = J::password},
    {.key = "upload_ftp_remote_path",
     .kind = K::text,
     .member = &Config::upload_ftp_remote_path,
     .store_rank = 27,
     .json = J::as_sent},
    {.key = "upload_file_prefix",
     .kind = K::text,
     .member = &Config::upload_file_prefix,
     .store_rank = 28,
     .json = J::as_sent},
    {.key = "tone_offset",
     .kind = K::number,
     .member = &Config::tone_offset,
     .required = true,
     .store_rank = 12,
     .json = J::number},
    {.key = "mp3_bitrate",
     .kind = K::text,
     .member = &Config::mp3_bitrate,
     .required = true,
     .store_rank = 14,
     .json = J::as_sent},
    {.key = "bcc",
     .kind = K::integer,
     .member = &Config::bcc,
     .store_rank = 15,
     .json = J::integer},
    {.key = "copy_from_email",
     .kind = K::integer,
     .member = &Config::copy_from_email,
     .store_rank = 16,
     .json = J::integer},
    {.key = "email_priority",
     .kind = K::text,
     .member = &Config::email_priority,
     .store_rank = 13,
     .json = J::as_sent},
    {.key = "update_interval",
     .kind = K::kept_number,
     .member = &Config::update_interval,
     .store_rank = 17,
     .json = J::number},
    {.key = "audio_channel",
     .kind = K::text,
     .member = &Config::audio_channel,
     .store_rank = 18,
     .json = J::as_sent},
    {.key = "email_authentication",
     .kind = K::integer,
     .member = &Config::email_authentication,
     .store_rank = 11,
     .json = J::integer},
    {.key = "keep_wav", .kind = K::integer, .member = &Config::keep_wav},
    {.key = "outbox_expire_hours", .kind = K::number, .member = &Config::outbox_expire_hours},
    {.key = "admin_email", .kind = K::text, .member = &Config::admin_email},
    {.key = "stuck_audio_minutes", .kind = K::number, .member = &Config::stuck_audio_minutes},
    {.key = "clipping_percent", .kind = K::number, .member = &Config::clipping_percent},
    {.key = "input_lost_seconds", .kind = K::number, .member = &Config::input_lost_seconds},
    {.key = "quiet_days", .kind = K::number, .member = &Config::quiet_days},
    {.key = "test_pages", .kind = K::text, .member = &Config::test_pages},
    {.key = "start_headless",
     .kind = K::integer,
     .member = &Config::start_headless,
     .store_rank = 19,
     .json = J::integer},
    {.key = "allow_remote_access",
     .kind = K::integer,
     .member = &Config::allow_remote_access,
     .store_rank = 20,
     .json = J::integer},
    {.key = "gui_remote_access_port",
     .kind = K::integer,
     .member = &Config::gui_remote_access_port,
     .store_rank = 21,
     .json = J::integer},
    {.key = "instance_id",
     .kind = K::text,
     .member = &Config::instance_id,
     .adjust = none_as_empty,
     .store_as = empty_as_none,
     .store_rank = 29,
     .json = J::as_read},
    {.key = "email_send_sequential",
     .kind = K::text,
     .member = &Config::email_send_sequential,
     .adjust = verizon_capitalised,
     .store_rank = 22,
     .json = J::as_sent},
    {.key = "input_device_index",
     .kind = K::integer,
     .member = &Config::input_device_index,
     .required = true,
     .store_rank = 2},
    {.key = "output_device_index",
     .kind = K::integer,
     .member = &Config::output_device_index,
     .required = true,
     .store_rank = 3},
    {.key = "audio_threshold",
     .kind = K::rounded,
     .member = &Config::audio_threshold,
     .required = true,
     .store_rank = 1},
};

// Why an existing `path` cannot be read (a folder of that name, no right to
// read it); nothing when it can, or does not exist.
std::optional<std::string> unreadable_reason(const std::filesystem::path& path) {
  // With the error_code form nothing throws. A status that cannot be fetched counts as not
  // existing, which leaves the later read to report the failure.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) return std::nullopt;
  if (std::filesystem::is_directory(status)) return "it is a folder";
  // The file is opened and closed at once, only to learn whether this process may read it;
  // strerror gives the reason, such as permission denied.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return std::nullopt;
}

// The one-line problem for a required key that could not be fetched.
std::string required_key_problem(const std::filesystem::path& path, const SettingsFile& file,
                                 const RequiredFieldError& e) {
  const std::string name = path.filename().string();
  const std::string head = name + ": required key \"" + e.key + "\" in [" + kSection + "] is ";
  // A key absent from the file is reported as missing, narrowed to a file that does not exist or
  // has no [Section1]. A key that is present but fails to read is reported as unreadable.
  if (!file.has_key(kSection, e.key)) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return head + "missing (the file does not exist)";
    if (!file.has_section(kSection)) return head + "missing (the file has no [Section1])";
    return head + "missing";
  }
  std::string reason = e.what();
  const std::string label = std::string("[") + kSection + "] " + e.key + ": ";
  // The field reader's message may start with "[Section1] KEY: ". That prefix is cut because the
  // head already names the key, leaving "... is unreadable (REASON)".
  if (reason.rfind(label, 0) == 0) reason.erase(0, label.size());
  return head + "unreadable (" + reason + ")";
}

}  // namespace

namespace {

// read_config; `text_read` gets what the file held once it was read (nothing
// inside when it did not exist).
ConfigLoad read_config_file(const std::filesystem::path& path,
                            std::optional<std::optional<std::string>>* text_read) {
  ConfigLoad load;
  // A file that exists but cannot be opened gives a problem line and a default Config, and
  // `text_read` is left as it was.
  if (auto reason = unreadable_reason(path)) {
    load.problem = path.filename().string() + " cannot be read: " + *reason;
    print(*load.problem);
    return load;
  }
  SettingsFile file;
  try {
    std::optional<std::string> content;
    try {
      // A missing file comes back as nothing and is parsed as empty text, so its required keys are
      // then reported as missing.
      content = read_file(path);
    } catch (const FileError&) {
      throw SettingsError(path.filename().string() + ": cannot be read");
    }
    // Recorded before parsing, so the text is known even when it fails to parse, and a later save
    // at exit still compares against it.
    if (text_read) *text_read = content;
    try {
      file = SettingsFile::parse(content.value_or(""));
    } catch (const SettingsError& e) {
      throw SettingsError(path.filename().string() + ": " + e.what());
    }
  } catch (const SettingsError& e) {
    print_trace("read_config", e);
    load.problem = e.what();
    return load;
  }

  try {
    // A bad required key turns into a problem line. The Config read so far is still returned, and
    // the update_interval check below still runs.
    read_fields(file, kSection, kConfigFields, load.config);
  } catch (const RequiredFieldError& e) {
    print_trace("read_config", e);
    load.problem = required_key_problem(path, file, e);
  }
  // An interval of no time would reload the tone sets and delete old files on
  // every pass of the main loop.
  if (file.has_key(kSection, "update_interval")) {
    std::optional<double> minutes;
    try {
      minutes = file.get_double(kSection, "update_interval");
    } catch (const SettingsError&) {
    }
    // Written as !(x > 0) so that NaN, which fails every comparison, also falls back. Values such
    // as "0", "-5" or text that is not a number give the Config default.
    if (!minutes || !(*minutes > 0)) {
      print(path.filename().string() + ": update_interval \"" +
            file.raw(kSection, "update_interval").value_or("") +
            "\" is not a positive number of minutes; " + Config().update_interval.text() +
            " is used");
      load.config.update_interval = Config().update_interval;
    }
  }
  return load;
}

}  // namespace

ConfigLoad read_config(const std::filesystem::path& path) {
  // With no ConfigFile involved, nothing is remembered for a later save at exit.
  return read_config_file(path, nullptr);
}

ConfigLoad ConfigFile::read() {
  MutexLock lock(mutex_);
  // Under the mutex, the text read becomes known_, the base that write_at_exit compares against.
  return read_config_file(path_, &known_);
}

// Stores the fields of `c` into the given file, writes it readable by the owner only, then records
// its text as known_, so the station's own save is not mistaken for an outside change at exit.
// Both callers hold mutex_.
void ConfigFile::save_locked(const Config& c, SettingsFile file) {
  try {
    store_fields(file, kSection, kConfigFields, c);
  } catch (const SettingsError& e) {
    throw SettingsError(path_.filename().string() + ": " + e.what());
  }
  file.write(path_, /*owner_only=*/true);
  known_ = file.to_text();
}

void ConfigFile::write(const Config& c) {
  MutexLock lock(mutex_);
  // Unlike write_at_exit, this starts from whatever the file holds now and makes no check for
  // changes made on disk.
  save_locked(c, SettingsFile::read(path_));
}

bool ConfigFile::write_at_exit(const Config& c) {
  const std::string name = path_.filename().string();
  try {
    MutexLock lock(mutex_);
    const std::optional<std::string> content = read_file(path_);
    // Both sides are optional. A file absent when read and still absent compares equal. A file
    // created, edited or deleted since then, or no read recorded yet, makes the save refuse.
    if (!known_ || *known_ != content) {
      print(name +
            " changed on disk since the station last read or saved it: the settings are not "
            "saved at exit, so those changes stay");
      return false;
    }
    SettingsFile file;
    // The text already fetched for the comparison is parsed instead of reading the file again, so
    // the save writes over exactly what was checked.
    try {
      file = SettingsFile::parse(content.value_or(""));
    } catch (const SettingsError& e) {
      throw SettingsError(name + ": " + e.what());
    }
    save_locked(c, std::move(file));
    return true;
  } catch (const std::exception& e) {
    print(name + " could not be saved at exit: " + e.what());
    return false;
  }
}

std::string send_config_json(const std::filesystem::path& path,
                             const std::vector<std::string>& input_devices,
                             const std::vector<std::string>& output_devices) {
  const SettingsFile file = SettingsFile::read(path);
  // Unlike reading, sending requires [Section1] to exist and throws without it.
  if (!file.has_section(kSection)) {
    throw SettingsError(path.filename().string() + ": no section [" + kSection + "]");
  }
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  // Every section and key in the file is sent as its raw text, not only the table's fields, in
  // file order because ordered_json keeps insertion order. The device lists are then added to
  // Section1, overwriting any keys of those names.
  for (const auto& section : file.all_sections()) {
    nlohmann::ordered_json values = nlohmann::ordered_json::object();
    for (const auto& [key, value] : section.entries) values[key] = value;
    root[section.name] = std::move(values);
  }
  root[kSection]["Input Devices"] = input_devices;
  root[kSection]["Output Devices"] = output_devices;
  // With no indent the output is one line; the replace handler substitutes U+FFFD for bytes that
  // are not valid UTF-8 instead of throwing.
  return root.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void receive_config_fields(SettingsStore& store, std::string_view data) {
  receive_json_fields(
      data, kSection, kConfigFields, [&](const SettingField<Config>& field, FieldValue value) {
        // Each field passed on by receive_json_fields is applied in its own store.update call, so
        // each one is a separate update of the shared settings.
        store.update(
            [&](Config& config) { settings_table::set(config, field.member, std::move(value)); });
      });
}

}  // namespace halvik
