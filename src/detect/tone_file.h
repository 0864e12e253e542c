#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/settings_file.h"

namespace halvik {

// A tone file as read: its tone set names in file order and the parsed file.
struct ToneFile {
  std::vector<std::string> names;
  SettingsFile parsed;

  // The tone file of `text`, every section a tone set. Throws SettingsError
  // for text the settings-file dialect refuses.
  static ToneFile parse(std::string_view text) {
    ToneFile file{{}, SettingsFile::parse(text)};
    file.names = file.parsed.sections();
    return file;
  }
};

}  // namespace halvik
