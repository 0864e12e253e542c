#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio_devices.h"
#include "audio/audio_input.h"
#include "base/clock.h"
#include "base/config.h"
#include "base/logger.h"
#include "detect/alert_registry.h"
#include "detect/tone_file.h"
#include "detect/tone_tables.h"

namespace halvik {

struct RedundancyState;  // redundancy/redundancy_state.h

// The station's whole state: settings, tone tables, registry and devices.
// Everything the subsystems share is reached through it, so tests build one
// with a fake clock and a fake audio source.
struct Station {
  explicit Station(std::filesystem::path workdir_, Clock& clock_ = system_clock())
      : workdir(std::move(workdir_)), clock(clock_) {}

  // Files and folders are named relative to the working directory.
  std::filesystem::path path(std::string_view name) const { return workdir / name; }

  std::filesystem::path workdir;
  Clock& clock;

  SettingsStore settings;
  std::string version;
  bool display_mode = false;
  bool ffmpeg = false;

  // Values the GUI reads.
  std::atomic<double> freq{0};
  std::atomic<long long> max_audio_level{0};
  std::atomic<long long> squelch_level{0};

  // How this station works with other stations on its channel. Set once
  // during start-up, before any worker exists, and never changed afterwards,
  // so every thread reads it without a lock. Empty while redundancy is off.
  std::shared_ptr<const RedundancyState> redundancy;

  AlertRegistry alerts;
  // The tone tables in force.
  ToneRegistry tones;
  // Where reloads take their tone file from (see readtonefile); unset means
  // the local tones.cfg. Set at start-up by the layers that know of other
  // sources, so detection needs to know nothing of them.
  std::function<std::optional<ToneFile>(Station&)> tone_file_source;

  // Sound: the devices, where the sound comes from, and the open detection stream.
  AudioDevices devices;
  std::unique_ptr<AudioBackend> audio;
  std::unique_ptr<AudioInput> detection_stream;

  // Delivers a status line (a text ending in "\n") to the GUI pages; a no-op
  // until the GUI exists.
  std::function<void(const std::string&)> status_line_hook;
  void write_status_line(const std::string& line) {
    if (status_line_hook) status_line_hook(line);
  }

  // Called by the orderly exit before it closes the sound source: from its
  // return on, no alert worker opens a recording stream, so none can reach
  // the source while it goes. Set, like every hook, before any worker starts.
  //
  // Detached workers stay safe at exit because the Station lives until the
  // process ends (exit_station ends it with _exit, never by returning), the
  // alert service is held by its workers, and an open recording stream holds
  // what it reads on its own.
  std::function<void()> close_recordings_hook;

  // Shows a modal error box (title, text) and returns when the user closed
  // it; set in display mode once the desktop toolkit is up.
  std::function<void(const std::string&, const std::string&)> error_box_hook;
  // A problem the user must see: the error box in display mode, else the
  // printed line "<title><separator><text>".
  void warn_user(const std::string& title, const std::string& text,
                 std::string_view separator = " - ") {
    if (display_mode && error_box_hook)
      error_box_hook(title, text);
    else
      print(title + std::string(separator) + text);
  }
};

}  // namespace halvik
