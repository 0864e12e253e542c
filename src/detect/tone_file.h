#pragma once

#include <string>
#include <vector>

#include "base/settings_file.h"

namespace halvik {

// A tone file as read: its tone set names in file order and the parsed file.
struct ToneFile {
  std::vector<std::string> names;
  SettingsFile parsed;
};

}  // namespace halvik
