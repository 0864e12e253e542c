#include "tonesource/remote_config.h"

#include "base/settings_table.h"

namespace halvik {

namespace {

// The keys of remote.cfg. `Proxy` and `key` that cannot be fetched keep
// their empty default; the file is only read, never stored.
const SettingField<RemoteConfig> kRemoteFields[] = {
    {.key = "url", .kind = FieldKind::text, .member = &RemoteConfig::url, .required = true},
    {.key = "proxy", .kind = FieldKind::text, .member = &RemoteConfig::proxy},
    {.key = "key", .kind = FieldKind::text, .member = &RemoteConfig::key},
};

}  // namespace

std::optional<RemoteConfig> read_remote_config(const std::filesystem::path& file) {
  try {
    const SettingsFile settings = SettingsFile::read(file);
    const auto sections = settings.sections();
    if (sections.empty()) return std::nullopt;
    RemoteConfig config;
    read_fields(settings, sections.front(), kRemoteFields, config);
    if (config.url.empty()) return std::nullopt;
    return config;
  } catch (const SettingsError&) {
    return std::nullopt;
  }
}

}  // namespace halvik
