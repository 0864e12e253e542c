#include "redundancy/redundancy_state.h"

#include <algorithm>
#include <stdexcept>

#include "base/logger.h"
#include "base/settings_file.h"
#include "base/settings_table.h"
#include "base/text.h"

namespace halvik {

namespace {

// The one key whose value never reaches the log, not even in a read error.
constexpr std::string_view kSecretKey = "ftp_password";

bool on_server(const RedundancyState& s) {
  return s.on_server();
}

void alias_of_delay(RedundancyState& s) {
  s.redundant_instance_alias = "HVK delay of " + std::to_string(s.redundant_delay) + " seconds";
}

using K = FieldKind;

// The keys of redundant.cfg, in the order they are read; the server's keys
// only when the files are on a server. Defaults are RedundancyState's own;
// the file is only read, never stored.
const SettingField<RedundancyState> kRedundancyFields[] = {
    {.key = "file_access",
     .kind = K::text,
     .member = &RedundancyState::file_access,
     .required = true},
    {.key = "tone_tracking_file",
     .kind = K::text,
     .member = &RedundancyState::tone_tracking_file,
     .required = true},
    {.key = "redundant_delay",
     .kind = K::integer,
     .member = &RedundancyState::redundant_delay,
     .required = true},
    {.key = "redundant_down_alert_time",
     .kind = K::number,
     .member = &RedundancyState::redundant_down_alert_time},
    {.key = "redundant_instance_alias",
     .kind = K::text,
     .member = &RedundancyState::redundant_instance_alias,
     .derive_default = alias_of_delay},
    {.key = "ftp_server",
     .kind = K::text,
     .member = &RedundancyState::ftp_server,
     .required = true,
     .applies = on_server},
    {.key = "ftp_port",
     .kind = K::integer,
     .member = &RedundancyState::ftp_port,
     .applies = on_server},
    {.key = "ftp_username",
     .kind = K::text,
     .member = &RedundancyState::ftp_username,
     .required = true,
     .applies = on_server},
    {.key = "ftp_password",
     .kind = K::text,
     .member = &RedundancyState::ftp_password,
     .required = true,
     .applies = on_server},
    {.key = "hvk_tracking_file",
     .kind = K::text,
     .member = &RedundancyState::hvk_tracking_file,
     .required = true,
     .applies = on_server},
    {.key = "redundant_admin_email",
     .kind = K::text,
     .member = &RedundancyState::redundant_admin_email,
     .required = true,
     .applies = on_server},
};

// Notes the keys the reading went through (a missing optional one given its
// default) up to the one that ended it, or all when none did.
void note_keys_read(RedundancyLoad& load, std::string_view failed_key) {
  for (const auto& row : kRedundancyFields) {
    if (row.key == failed_key) return;
    if (row.applies && !row.applies(load.state)) continue;
    load.keys_read.push_back(row.key);
  }
}

}  // namespace

bool RedundancyLoad::has(std::string_view key) const {
  return std::find(keys_read.begin(), keys_read.end(), lowercase(key)) != keys_read.end();
}

RedundancyLoad load_redundancy(const std::filesystem::path& file) {
  RedundancyLoad load;
  RedundancyState& s = load.state;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return load;

  SettingsFile settings;
  try {
    settings = SettingsFile::read(file);
  } catch (const SettingsError&) {
    // The parser's message quotes the file's lines, which may hold the password.
    print("redundant.cfg is not a valid settings file - redundancy is off");
    return load;
  }
  const auto sections = settings.sections();
  if (sections.empty()) {
    print_trace("loading redundant.cfg",
                std::runtime_error("redundant.cfg has no section for file_access"));
    return load;
  }
  try {
    read_fields(settings, sections.front(), kRedundancyFields, s);
  } catch (const RequiredFieldError& e) {
    // The message may quote the value; a password's stays out of the log.
    print_trace(
        "loading redundant.cfg",
        std::runtime_error(e.key == kSecretKey ? "redundant.cfg: " + e.key + ": cannot be read"
                                               : std::string("redundant.cfg: ") + e.what()));
    note_keys_read(load, e.key);
    // Redundancy stays off, and with it the backup's wait.
    s.redundant_delay = 0;
    return load;
  }
  note_keys_read(load, "");
  s.redundant = true;
  return load;
}

}  // namespace halvik
