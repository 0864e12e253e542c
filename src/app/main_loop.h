#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_format.h"
#include "station/station.h"

namespace halvik {

// What a pass of the main loop does, as parts the start-up wires together
// (tests wire fakes). Any part may be left empty.
struct MainLoopParts {
  // Starts a detached tone update worker.
  std::function<void()> start_tone_update;
  // Housekeeping at each tone update (delete_old_files), on the loop itself.
  std::function<void()> housekeeping;
  // Rewrites the heartbeat file.
  std::function<void()> heartbeat;
  // Clears stale alerts.
  std::function<void()> clear_stale_alerts;
  // Lets the GUI server run for the given seconds (a plain sleep without GUI).
  std::function<void(double)> yield;
  // Reads one block into `block`; false when no block could be read this
  // pass (the sound device is away), so the pass skips its analysis.
  std::function<bool(std::vector<int16_t>& block)> read_block;
  // Starts the instance watch worker when it is due (redundancy on a server).
  std::function<bool()> instance_watch_enabled;
  std::function<double()> instance_watch_interval;
  std::function<void()> start_instance_watch;
  // Analysis of the block, given its level (ToneDetector::analyse).
  std::function<void(std::span<const int16_t> block, long long level)> analyse_block;
  // The station's health: each block read, and every few seconds the checks
  // that depend on time, with their notices.
  std::function<void(std::span<const int16_t> block, long long level)> watch_block;
  std::function<void()> check_health;
};

// The main loop `start`: block after block, with the timers for tone
// updates, heartbeat, stale alerts and the instance watch. A failure inside
// one step of a pass is logged and the loop goes on.
class MainLoop {
 public:
  MainLoop(Station& station, MainLoopParts parts);

  // The state set at the end of start-up (last_tone_update, last_log_heartbeat).
  void mark_startup_done();
  // Before the first pass: last_clear_time and the first heartbeat.
  void begin();
  // One pass of the loop.
  void pass();
  // begin(), then passes until `stop` is set.
  void run(const std::atomic<bool>& stop);

  double last_tone_update() const { return last_tone_update_; }
  double last_log_heartbeat() const { return last_log_heartbeat_; }
  double last_clear_time() const { return last_clear_time_; }
  double last_redundant_update() const { return last_redundant_update_; }

 private:
  // Runs one step; a failure is logged with the step's name and the pass goes on.
  template <typename F>
  void guarded(const char* step, F&& f);

  // The tone update interval in force, in minutes: update_interval, or its
  // default while it holds no positive number.
  double update_interval_minutes();

  Station& station_;
  MainLoopParts parts_;
  std::optional<std::string> reported_bad_interval_;  // the value last logged
  std::vector<int16_t> block_;
  double last_tone_update_ = 0;
  double last_log_heartbeat_ = 0;
  double last_redundant_update_ = 0;
  double last_clear_time_ = 0;
  double last_health_check_ = 0;
};

}  // namespace halvik
