#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/config.h"

namespace halvik {

// What the tone sources (the remote tone file, the tone editor) need of the
// station: its folder, its clock and settings, and a way to show the user a
// problem with a tone file.
struct ToneSourceContext {
  std::filesystem::path workdir;
  Clock& clock;
  const SettingsStore& settings;
  // Shows the user a problem (title, text, and what joins them on a printed line).
  std::function<void(const std::string&, const std::string&, std::string_view)> warn_user;
  // Called after the tone editor saved tones.cfg in plain text, so the tone
  // sets in force follow the file; may be empty.
  std::function<void()> tones_cfg_saved;

  std::filesystem::path path(std::string_view name) const { return workdir / name; }
  void warn(const std::string& title, const std::string& text,
            std::string_view separator = " - ") const {
    if (warn_user) warn_user(title, text, separator);
  }
};

}  // namespace halvik
