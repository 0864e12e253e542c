#include "tonesource/remote_config.h"

#include "base/settings_file.h"

namespace halvik {

namespace {

std::string optional_value(const SettingsFile& file, const std::string& section,
                           std::string_view key) {
  try {
    return file.get(section, key);
  } catch (const SettingsError&) {
    return "";
  }
}

}  // namespace

std::optional<RemoteConfig> read_remote_config(const std::filesystem::path& file) {
  try {
    const SettingsFile settings = SettingsFile::read(file);
    const auto sections = settings.sections();
    if (sections.empty()) return std::nullopt;
    const std::string& first = sections.front();
    RemoteConfig config;
    config.url = settings.get(first, "url");
    if (config.url.empty()) return std::nullopt;
    config.proxy = optional_value(settings, first, "proxy");
    config.key = optional_value(settings, first, "key");
    return config;
  } catch (const SettingsError&) {
    return std::nullopt;
  }
}

}  // namespace halvik
