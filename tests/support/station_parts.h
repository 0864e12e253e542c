#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/config.h"
#include "detect/tone_detector.h"
#include "detect/tone_tables.h"
#include "notify/mail.h"

namespace halvik::test {

// The parts of a station that the layers below it work with, for their
// tests: the narrow views they take are made from these, with no station.
struct StationParts {
  StationParts(std::filesystem::path workdir_, Clock& clock_)
      : workdir(std::move(workdir_)), clock(clock_) {}

  std::filesystem::path workdir;
  Clock& clock;
  SettingsStore settings;
  ToneRegistry tones;
  std::atomic<double> freq{0};
  // Where status lines go; may stay empty.
  std::function<void(const std::string&)> status_line;

  std::filesystem::path path(std::string_view name) const { return workdir / name; }
  DetectorContext detector_context() { return {settings, tones, clock, freq}; }
  MailContext mail_context() {
    return {settings, clock,
            [this](const std::string& line) {
              if (status_line) status_line(line);
            },
            workdir};
  }
};

}  // namespace halvik::test
