#include "app/main_loop.h"

#include <cstdlib>

#include "base/logger.h"

namespace halvik {

namespace {
// How often the health checks that depend on time run: a lost input is told
// within this of its setting.
constexpr double kHealthCheckSeconds = 5;
}  // namespace

MainLoop::MainLoop(Station& station, MainLoopParts parts)
    : station_(station), parts_(std::move(parts)) {
  block_.reserve(4096);
}

template <typename F>
void MainLoop::guarded(const char* step, F&& f) {
  try {
    f();
  } catch (...) {
    print_trace(std::string("main loop, ") + step, std::current_exception());
  }
}

void MainLoop::mark_startup_done() {
  const double now = station_.clock.now();
  last_tone_update_ = now;
  last_log_heartbeat_ = now;
  last_redundant_update_ = 0;
}

void MainLoop::begin() {
  // From here on detached workers may start: the GUI hooks are fixed.
  station_.mark_workers_started();
  last_clear_time_ = station_.clock.now();
  guarded("heartbeat", [&] {
    if (parts_.heartbeat) parts_.heartbeat();
  });
}

double MainLoop::update_interval_minutes() {
  const Number interval = station_.settings.get()->update_interval;
  const double minutes = interval.as_double();
  if (minutes > 0) return minutes;
  // Zero, negative or not a number (set through the GUI or the service):
  // the default, with one line per value given.
  const Number fallback = Config().update_interval;
  if (reported_bad_interval_ != interval.text()) {
    reported_bad_interval_ = interval.text();
    print("update_interval " + interval.text() + " is not a positive number of minutes; " +
          fallback.text() + " is used");
  }
  return fallback.as_double();
}

void MainLoop::pass() {
  Clock& clock = station_.clock;

  // The tones are updated and old files deleted once per update interval,
  // read on every pass: the GUI and the Kelo service may change it.
  const double interval_seconds = update_interval_minutes() * 60;
  if (clock.now() - last_tone_update_ > interval_seconds) {
    guarded("tone update", [&] {
      if (parts_.start_tone_update) parts_.start_tone_update();
    });
    guarded("delete_old_files", [&] {
      if (parts_.housekeeping) parts_.housekeeping();
    });
    last_tone_update_ = clock.now();
  }

  // A line a minute in the log shows the loop still runs.
  if (clock.now() - last_log_heartbeat_ > 60) {
    last_log_heartbeat_ = clock.now();
    guarded("heartbeat", [&] {
      if (parts_.heartbeat) parts_.heartbeat();
    });
  }

  // Every five minutes the alert entries older than that are cleared: an
  // alert whose worker never ended must not stay listed, nor gather pages.
  if (clock.now() - last_clear_time_ > 300) {
    guarded("clear_stale_alerts", [&] {
      if (parts_.clear_stale_alerts) parts_.clear_stale_alerts();
    });
    last_clear_time_ = clock.now();
  }

  // The GUI gets its turn on this thread between blocks.
  guarded("yield", [&] {
    if (parts_.yield)
      parts_.yield(0.05);
    else
      clock.sleep(0.05);
  });

  // A pass without a block (the sound device is away) still does the
  // housekeeping above, but analyses nothing.
  bool have_block = false;
  guarded("reading a block", [&] {
    block_.clear();
    have_block = parts_.read_block && parts_.read_block(block_);
  });

  // The level of the last block read, for the GUI's level display.
  long long level = 0;
  if (have_block) {
    level = block_level(block_);
    station_.max_audio_level = level;
  }

  // With redundancy on a server, the stations' heartbeats in the instance
  // tracking file are renewed and checked on a worker of its own when due.
  guarded("instance watch", [&] {
    if (parts_.instance_watch_enabled && parts_.instance_watch_enabled() &&
        parts_.instance_watch_interval &&
        clock.now() - last_redundant_update_ > parts_.instance_watch_interval()) {
      if (parts_.start_instance_watch) parts_.start_instance_watch();
      last_redundant_update_ = clock.now();
    }
  });

  // The health checks that depend on time alone run also while no block
  // comes (that is how a lost input is told).
  if (clock.now() - last_health_check_ >= kHealthCheckSeconds) {
    last_health_check_ = clock.now();
    guarded("health", [&] {
      if (parts_.check_health) parts_.check_health();
    });
  }

  // The detector sees every block read.
  if (!have_block) return;
  guarded("analysis", [&] {
    if (parts_.analyse_block) parts_.analyse_block(block_, level);
  });
  guarded("health of the block", [&] {
    if (parts_.watch_block) parts_.watch_block(block_, level);
  });
}

void MainLoop::run(const std::atomic<bool>& stop) {
  begin();
  while (!stop.load()) pass();
}

}  // namespace halvik
