#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_devices.h"
#include "audio/audio_input.h"
#include "base/clock.h"
#include "base/config.h"
#include "base/logger.h"
#include "base/process.h"
#include "detect/tone_file.h"
#include "detect/tone_tables.h"
#include "notify/kelo_client.h"
#include "notify/mail.h"
#include "notify/outbox.h"
#include "redundancy/redundancy_state.h"
#include "station/alert_registry.h"
#include "station/health_monitor.h"
#include "station/notify_channels.h"
#include "station/receiver.h"
#include "station/station_metrics.h"
#include "tonesource/remote_tones.h"
#include "tonesource/tone_source_context.h"

namespace halvik {

// While one lives on a thread, the problems the station would show the user
// (Station::warn_user) on that thread are collected here, to answer the call
// from a browser that the thread serves.
class CallerWarnings {
 public:
  CallerWarnings() : outer_(current_) { current_ = this; }
  ~CallerWarnings() { current_ = outer_; }
  CallerWarnings(const CallerWarnings&) = delete;
  CallerWarnings& operator=(const CallerWarnings&) = delete;
  static CallerWarnings* current() { return current_; }
  void add(const std::string& warning) { text_ += (text_.empty() ? "" : "\n") + warning; }
  // The warnings, one a line; empty for none.
  const std::string& text() const { return text_; }

 private:
  static inline thread_local CallerWarnings* current_ = nullptr;
  CallerWarnings* outer_;
  std::string text_;
};

// The station's whole state: settings, tone tables, registry and devices.
// The alert path, the GUI and the start-up reach what they share through it,
// so tests build one with a fake clock and a fake audio source; the layers
// below take only the narrow view they need (mail_context,
// tone_source_context, DetectorContext).
//
// Detached workers (tone updates, alerts and what they start, instance
// watches) hold a `Station&` and are never joined. What keeps them safe:
// - The station outlives every worker. The running station is never
//   destroyed: once the main loop has begun (mark_workers_started), the
//   process ends only through `exit_station`, which saves, closes the sound
//   and ends the process with _exit, without running destructors, so no
//   worker can touch freed state. Tests that start real workers wait for
//   them before their station goes.
// - Members that workers read are fixed before the first worker starts (the
//   clock, the process runner, the working directory, the GUI hooks, the
//   redundancy state, the remote tone source), or
//   guard themselves (settings, tone registry, alert registry, atomics).
// - Members that only the main loop's thread touches (the detection stream,
//   the device choice) are not used by workers.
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
  // config.cfg, where the settings are read from and saved.
  ConfigFile config_file{workdir / "config.cfg"};
  // The station's log, which the GUI's log page reads; printing reaches it
  // from everywhere through the process's one sink (base/logger.h).
  std::shared_ptr<Logger> log;
  std::string version;
  // Where the Kelo service is reached; chosen at start-up from the version.
  KeloEndpoint kelo_endpoint;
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
  // The state in force: the "off" state while none was set.
  const RedundancyState& redundancy_state() const {
    static const RedundancyState off;
    return redundancy ? *redundancy : off;
  }

  AlertRegistry alerts;
  // Every delivery of an alert until it is delivered or given up; read
  // (load) once at start-up before the first alert, then shared by the
  // alert path, its retries and the GUI's Deliveries page.
  Outbox outbox{workdir, clock};
  // The channels of notify.cfg, read and reloaded with the tone sets.
  NotifyChannels channels;
  // Whether the station still hears as it should; counts from its making.
  HealthMonitor health{clock.now()};
  // What a Prometheus server scrapes at /metrics.
  StationMetrics metrics{clock.now()};
  // The tone tables in force.
  ToneRegistry tones;
  // The remote tone file that reloads try first (see readtonefile); none
  // means the local tones.cfg only. Set at start-up, before any worker.
  std::shared_ptr<RemoteToneSource> remote_tones;
  // Held by a tone update while it fetches and writes tones.cfg: updates from
  // start-up, a settings save and the main loop's worker may overlap, and
  // their writes run one after the other.
  std::mutex tone_update_mutex;

  // Standing problems the operator must know of before a page shows them
  // (an audio folder the station cannot write): logged when found, and
  // shown by every GUI page that opens.
  void add_notice(std::string text) {
    std::lock_guard hold(notices_mutex_);
    notices_.push_back(std::move(text));
  }
  std::vector<std::string> notices() const {
    std::lock_guard hold(notices_mutex_);
    return notices_;
  }

  // Sound: the devices, where the sound comes from, and the open detection stream.
  AudioDevices devices;
  std::unique_ptr<AudioBackend> audio;
  std::unique_ptr<AudioInput> detection_stream;
  // The receivers of receivers.cfg, each with its own detection thread;
  // empty when the station listens to its one input above. Made at start-up
  // before any worker and never changed afterwards.
  std::vector<std::unique_ptr<Receiver>> receivers;

  // How the GUI reaches the operator; empty until a GUI exists.
  struct GuiHooks {
    // Delivers a status line (a text ending in "\n") to the GUI pages.
    std::function<void(const std::string&)> status_line = nullptr;
    // Shows a modal error box (title, text) and returns when the user closed
    // it; set in display mode once the desktop toolkit is up.
    std::function<void(const std::string&, const std::string&)> error_box = nullptr;
  };

  // Sets the GUI hooks. Workers read them without a lock, so they are set
  // before the first worker starts and never change afterwards: this throws
  // std::logic_error once workers_started() is true.
  void set_gui_hooks(GuiHooks hooks) {
    if (workers_started_) throw std::logic_error("the GUI hooks are set before any worker starts");
    gui_hooks_ = std::move(hooks);
  }
  // One hook alone, with the same rule.
  void set_status_line_hook(std::function<void(const std::string&)> hook) {
    GuiHooks hooks = gui_hooks_;
    hooks.status_line = std::move(hook);
    set_gui_hooks(std::move(hooks));
  }
  void set_error_box_hook(std::function<void(const std::string&, const std::string&)> hook) {
    GuiHooks hooks = gui_hooks_;
    hooks.error_box = std::move(hook);
    set_gui_hooks(std::move(hooks));
  }
  // Called once before the first detached worker starts (the main loop's
  // begin); from then on the hooks are fixed.
  void mark_workers_started() { workers_started_ = true; }
  bool workers_started() const { return workers_started_; }

  void write_status_line(const std::string& line) const {
    if (gui_hooks_.status_line) gui_hooks_.status_line(line);
  }

  // The narrow views the lower layers work with.
  MailContext mail_context() {
    return MailContext{settings, clock,
                       [this](const std::string& line) { write_status_line(line); }, workdir};
  }
  ToneSourceContext tone_source_context() {
    return ToneSourceContext{
        workdir, clock, settings,
        [this](const std::string& title, const std::string& text, std::string_view separator) {
          warn_user(title, text, separator);
        },
        nullptr};
  }
  // A problem the user must see: the error box in display mode, else the
  // printed line "<title><separator><text>". A problem met on behalf of a
  // browser's call answers that call (and is logged) instead: a box on the
  // station's screen would wait for someone who is at the browser.
  void warn_user(const std::string& title, const std::string& text,
                 std::string_view separator = " - ") const {
    if (CallerWarnings* caller = CallerWarnings::current()) {
      print(title + std::string(separator) + text);
      caller->add(title + ": " + text);
    } else if (display_mode && gui_hooks_.error_box)
      gui_hooks_.error_box(title, text);
    else
      print(title + std::string(separator) + text);
  }

 private:
  GuiHooks gui_hooks_;
  std::atomic<bool> workers_started_{false};
  mutable std::mutex notices_mutex_;
  std::vector<std::string> notices_;
};

}  // namespace halvik
