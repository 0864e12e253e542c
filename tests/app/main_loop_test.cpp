/*
 * Tests MainLoop, which on each pass reads one audio block, stores the block's peak level in the
 * station and hands both to analyse_block. On the same passes it fires timed jobs from the fake
 * clock: tone updates with housekeeping at update_interval minutes, heartbeats, stale-alert
 * clearing 300 s after begin, and the instance watch on the first pass and then at its interval.
 * Each part is a MainLoopParts callback that the fixture counts. begin writes the first heartbeat
 * and fixes the station's GUI hooks.
 */
#include "app/main_loop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

using test::FakeClock;

// A station whose main loop counts what each part was asked to do. Each
// block read takes one block's time on the fake clock.
struct LoopFixture : ::testing::Test {
  test::TempDir dir;
  FakeClock clock;
  Station station{dir.path(), clock};
  // How often each callback ran; the tests compare these after stretches of fake time.
  int tone_updates = 0, housekeeping = 0, heartbeats = 0, clears = 0, watches = 0;
  std::vector<long long> analysed_levels;
  // What each read_block call copies into the block: 2048 samples of silence unless a test changes
  // it.
  std::vector<int16_t> next_block = std::vector<int16_t>(2048, 0);
  bool watch_enabled = false;

  MainLoopParts parts() {
    MainLoopParts p;
    p.start_tone_update = [&] { ++tone_updates; };
    p.housekeeping = [&] { ++housekeeping; };
    p.heartbeat = [&] { ++heartbeats; };
    p.clear_stale_alerts = [&] { ++clears; };
    p.read_block = [&](std::vector<int16_t>& block) {
      // One block of 2048 frames at 11025 Hz is about 0.186 s, so time moves in steps of that size
      // and a timer fires on the first pass after its moment.
      clock.advance(2048.0 / 11025);
      block = next_block;
      return true;
    };
    p.instance_watch_enabled = [&] { return watch_enabled; };
    p.instance_watch_interval = [] { return 0.33 * 600; };
    p.start_instance_watch = [&] { ++watches; };
    p.analyse_block = [&](std::span<const int16_t>, long long level) {
      analysed_levels.push_back(level);
    };
    return p;
  }

  void SetUp() override {
    station.settings.update([](Config& c) {
      // Counted in minutes, so the first tone update is due 60 s after start-up.
      c.update_interval = Number(1LL);  // one minute
      c.audio_threshold = Number(100LL);
    });
  }

  // Runs passes until the fake clock has moved `seconds` past its start.
  void run_for(MainLoop& loop, double seconds) {
    // The loop stops after the first pass that reaches the end, so the clock may overshoot by up
    // to one block.
    const double end = clock.now() + seconds;
    while (clock.now() < end) loop.pass();
  }
};

TEST_F(LoopFixture, TimersFireOnlyAfterTheirIntervalHasStrictlyPassed) {
  MainLoop loop(station, parts());
  loop.mark_startup_done();
  loop.begin();
  EXPECT_EQ(heartbeats, 1) << "the heartbeat is written when the loop starts";
  // After 59 s nothing has fired; after 61 s the first minute has strictly passed.
  run_for(loop, 59);
  EXPECT_EQ(tone_updates, 0);
  EXPECT_EQ(heartbeats, 1);
  run_for(loop, 2);
  EXPECT_EQ(tone_updates, 1) << "first tone update one update_interval after start-up";
  EXPECT_EQ(housekeeping, 1) << "housekeeping runs with each tone update";
  EXPECT_EQ(heartbeats, 2);
  EXPECT_EQ(clears, 0);
  run_for(loop, 240);
  EXPECT_EQ(clears, 1) << "stale alerts are cleared 300 s after the loop started";
  // Updates just after 60, 120, 180, 240 and 300 s give five by 301 s, and the heartbeat written
  // at begin makes six heartbeats.
  EXPECT_EQ(tone_updates, 5);
  EXPECT_EQ(heartbeats, 6);
}

TEST_F(LoopFixture, IntervalChangesTakeEffectOnTheNextPass) {
  MainLoop loop(station, parts());
  loop.mark_startup_done();
  loop.begin();
  run_for(loop, 30);
  // At 30 s the new 15 s interval has already passed, so the very next pass runs the update.
  station.settings.update([](Config& c) { c.update_interval = Number(0.25); });  // 15 s
  loop.pass();
  EXPECT_EQ(tone_updates, 1);
}

TEST_F(LoopFixture, InstanceWatchStartsOnTheFirstPassThenAtItsInterval) {
  watch_enabled = true;
  MainLoop loop(station, parts());
  loop.mark_startup_done();
  loop.begin();
  loop.pass();
  EXPECT_EQ(watches, 1);
  // 0.33 * 600 is 198 s; one second short of it no second watch starts, one second past it one
  // does.
  run_for(loop, 0.33 * 600 - 1);
  EXPECT_EQ(watches, 1);
  run_for(loop, 2);
  EXPECT_EQ(watches, 2);
}

TEST_F(LoopFixture, EveryBlockIsAnalysedWithItsLevel) {
  struct Case {
    int16_t sample;
    long long level;
  } cases[] = {{100, 100}, {-101, 101}, {-32768, 32768}, {0, 0}};
  for (const auto& c : cases) {
    analysed_levels.clear();
    next_block.assign(2048, 0);
    next_block[700] = c.sample;
    // Neither begin nor mark_startup_done is called here: a single pass still reads and analyses
    // the block.
    MainLoop loop(station, parts());
    loop.pass();
    EXPECT_EQ(station.max_audio_level.load(), c.level);
    EXPECT_EQ(analysed_levels, std::vector<long long>{c.level}) << c.sample;
  }
}

TEST_F(LoopFixture, AFailedStepIsLoggedAndThePassGoesOn) {
  auto p = parts();
  int reads = 0;
  p.read_block = [&](std::vector<int16_t>& block) {
    clock.advance(0.2);
    // The first read throws; that pass skips the analysis, and the next pass reads normally.
    if (++reads == 1) throw std::runtime_error("Input overflowed");
    block.assign(2048, 5000);
    return true;
  };
  p.heartbeat = [&] { throw std::runtime_error("disk full"); };
  MainLoop loop(station, std::move(p));
  loop.begin();  // a failed heartbeat does not stop the loop from starting
  loop.pass();
  EXPECT_TRUE(analysed_levels.empty()) << "no analysis without a block";
  loop.pass();
  EXPECT_EQ(analysed_levels, std::vector<long long>{5000});
}

TEST_F(LoopFixture, NoBlockMeansNoAnalysisButTimersStillRun) {
  auto p = parts();
  p.read_block = [&](std::vector<int16_t>&) {
    clock.advance(2);  // the sound device is away; the source waited a little
    return false;
  };
  MainLoop loop(station, std::move(p));
  loop.mark_startup_done();
  loop.begin();
  run_for(loop, 62);
  EXPECT_TRUE(analysed_levels.empty());
  // Two heartbeats after 62 s show that the timers keep running from the clock even when every
  // read returns false.
  EXPECT_EQ(heartbeats, 2);
}

TEST(BlockLevel, CountsMinus32768AsFullScale) {
  std::vector<int16_t> block = {0, -32768, 32767};
  EXPECT_EQ(block_level(block), 32768);
  // An empty block has level 0.
  EXPECT_EQ(block_level(std::vector<int16_t>{}), 0);
}

TEST_F(LoopFixture, GuiHooksAreFixedOnceTheLoopHasBegun) {
  std::vector<std::string> lines;
  station.set_gui_hooks({.status_line = [&](const std::string& l) { lines.push_back(l); }});
  MainLoop loop(station, parts());
  loop.begin();
  EXPECT_TRUE(station.workers_started());
  // Once the workers have started, replacing the hooks throws and the first hooks stay in use.
  EXPECT_THROW(station.set_gui_hooks({}), std::logic_error);
  station.write_status_line("still the first hook\n");
  EXPECT_EQ(lines, std::vector<std::string>{"still the first hook\n"});
}

TEST_F(LoopFixture, AnUpdateIntervalOfNoTimeTakesTheDefault) {
  test::CapturedLog log;
  // Zero, a negative value and NaN all fall back to 60 minutes, and each is logged once with the
  // value as Number prints it.
  for (double minutes : {0.0, -5.0, std::nan("")}) {
    SCOPED_TRACE(minutes);
    station.settings.update([&](Config& c) { c.update_interval = Number(minutes); });
    tone_updates = housekeeping = 0;
    MainLoop loop(station, parts());
    loop.mark_startup_done();
    loop.begin();
    // Nothing has run after 59 minutes; the update comes within the next two minutes, at 60.
    run_for(loop, 59 * 60);
    EXPECT_EQ(tone_updates, 0);
    EXPECT_EQ(housekeeping, 0);
    run_for(loop, 2 * 60);
    EXPECT_EQ(tone_updates, 1);
    EXPECT_EQ(log.count("update_interval " + Number(minutes).text() +
                        " is not a positive number of minutes; 60 is used"),
              1u);
  }
}

}  // namespace
}  // namespace halvik
