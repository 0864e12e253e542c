#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "audio/audio_devices.h"
#include "audio/audio_input.h"
#include "base/clock.h"
#include "base/config.h"
#include "base/logger.h"
#include "base/process.h"
#include "detect/alert_registry.h"
#include "detect/tone_tables.h"

namespace halvik {

// The station's whole state: settings, tone tables, registry and devices.
// Everything the subsystems share is reached through it, so tests build one
// with a fake clock and a fake audio source.
struct Station {
  explicit Station(std::filesystem::path workdir_, Clock& clock_ = system_clock(),
                   ProcessRunner& processes_ = system_processes())
      : workdir(std::move(workdir_)), clock(clock_), processes(processes_) {}

  // Files and folders are named relative to the working directory.
  std::filesystem::path path(std::string_view name) const { return workdir / name; }

  std::filesystem::path workdir;
  Clock& clock;
  // Starts every child process: ffmpeg, the alert and post-e-mail commands.
  ProcessRunner& processes;

  SettingsStore settings;
  std::string version;
  bool display_mode = false;
  bool ffmpeg = false;

  // Values the GUI reads.
  std::atomic<double> freq{0};
  std::atomic<long long> max_audio_level{0};
  std::atomic<long long> squelch_level{0};

  AlertRegistry alerts;
  // The tone tables in force.
  ToneRegistry tones;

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

  // Shows a modal error box (title, text) and returns when the user closed
  // it; set in display mode once the desktop toolkit is up.
  std::function<void(const std::string&, const std::string&)> error_box_hook;
  // A problem the user must see: the error box in display mode, else the
  // printed line "<title> - <text>".
  void warn_user(const std::string& title, const std::string& text) {
    if (display_mode && error_box_hook)
      error_box_hook(title, text);
    else
      print(title + " - " + text);
  }
};

}  // namespace halvik
