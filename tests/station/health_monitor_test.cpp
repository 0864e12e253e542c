/*
 * Drives HealthMonitor with audio blocks, input losses, pages and clock ticks, and checks the
 * begin and clear changes it reports. Each test starts a monitor at a given time, drains
 * take_changes after its calls and gathers them as text in a Changes, so one expected list checks
 * both the order of changes and that each is reported once. The conditions covered are stuck
 * audio, clipping, lost input, days without pages and missed weekly test pages. The last two tests
 * check full_scale_samples and parse_test_pages on their own.
 */
#include "station/health_monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/time_zone.h"

namespace halvik {
namespace {

// 2048 samples at 11025 per second is about 0.186 s, so stepping t by this makes a run of on_block
// calls span that much time.
constexpr double kBlock = 2048.0 / 11025;  // one detection block
constexpr double kMonday = 1797206400;     // 2026-12-14 00:00 UTC, a Monday
constexpr double kDay = 86400;

// Every change a run of calls made, as "begin stuck_audio" / "clear no_pages Tone3".
struct Changes {
  // Kept in call order, so an expected list also checks that a clear comes after its begin.
  std::vector<std::string> seen;
  // Takes one drained batch; an empty batch adds nothing, so callers can add after every call
  // without care.
  void add(const std::vector<HealthChange>& changes) {
    for (const auto& c : changes)
      seen.push_back(std::string(c.begins ? "begin " : "clear ") +
                     std::string(condition_id(c.condition)) +
                     (c.tone_set.empty() ? "" : " " + c.tone_set));
  }
};

// Five minutes allowed and six of open squelch fed: the begin must come once, in the first block
// at or past 300 s.
TEST(HealthMonitor, StuckAudioBeginsOnceAfterItsMinutesAndClearsAtTheFirstQuietBlock) {
  HealthSettings settings;
  settings.stuck_audio_minutes = 5;
  HealthMonitor monitor(kMonday);
  Changes changes;
  double t = kMonday;
  double began = 0;
  // Six minutes of an open squelch.
  for (; t < kMonday + 360; t += kBlock) {
    monitor.on_block(settings, t, true, 0, 2048);
    const auto made = monitor.take_changes();
    // Only the time of the first batch holding a change is kept; later batches are just collected.
    if (!made.empty() && began == 0) began = t;
    changes.add(made);
  }
  EXPECT_EQ(changes.seen, std::vector<std::string>{"begin stuck_audio"});
  // Together with the next check this bounds the begin to the one block that first reaches 300 s.
  EXPECT_GE(began - kMonday, 300);
  EXPECT_LT(began - kMonday, 300 + kBlock);
  // One closed block must clear it; the second closed block must add nothing, so the clear is told
  // once.
  monitor.on_block(settings, t, false, 0, 2048);
  changes.add(monitor.take_changes());
  monitor.on_block(settings, t + kBlock, false, 0, 2048);
  changes.add(monitor.take_changes());
  EXPECT_EQ(changes.seen, (std::vector<std::string>{"begin stuck_audio", "clear stuck_audio"}));

  // Loud speech with breaks never counts; the setting 0 turns it off.
  HealthMonitor speech(kMonday), switched_off(kMonday);
  HealthSettings off = settings;
  off.stuck_audio_minutes = 0;
  Changes none;
  // 4000 blocks are about 743 s, well past five minutes; the speech monitor gets a closed block
  // every 50th, about every 9.3 s, which must keep it from ever reaching five minutes.
  for (int i = 0; i < 4000; ++i) {
    speech.on_block(settings, kMonday + i * kBlock, i % 50 != 0, 0, 2048);
    none.add(speech.take_changes());
    // The switched-off monitor sees squelch open the whole time, yet a setting of 0 must report
    // nothing.
    switched_off.on_block(off, kMonday + i * kBlock, true, 0, 2048);
    none.add(switched_off.take_changes());
  }
  EXPECT_TRUE(none.seen.empty()) << ::testing::PrintToString(none.seen);
}

TEST(HealthMonitor, ClippingIsJudgedOverAMinute) {
  HealthSettings settings;
  settings.clipping_percent = 1;
  HealthMonitor monitor(kMonday);
  Changes changes;
  double t = kMonday;
  // A minute with 2 % of its samples at full scale, then a clean one, then
  // one at 0.5 %.
  for (const size_t per_block : {41u, 0u, 10u}) {
    // 61 s per pass covers a whole minute of blocks; t carries on, so the minutes follow one
    // another.
    const double end = t + 61;
    for (; t < end; t += kBlock) monitor.on_block(settings, t, false, per_block, 2048);
    changes.add(monitor.take_changes());
  }
  // The 0.49 % minute must not begin clipping again.
  EXPECT_EQ(changes.seen, (std::vector<std::string>{"begin clipping", "clear clipping"}));
}

TEST(HealthMonitor, AnInputLostLongerThanAllowedIsToldOnceAndClearsWhenItIsBack) {
  HealthSettings settings;
  settings.input_lost_seconds = 30;
  HealthMonitor monitor(kMonday);
  Changes changes;
  // Lost at +10; by +39 only 29 s have passed, under the 30 allowed, so nothing yet.
  monitor.on_input(settings, kMonday + 10, false);
  changes.add(monitor.take_changes());
  monitor.tick(settings, kMonday + 39);
  changes.add(monitor.take_changes());
  EXPECT_TRUE(changes.seen.empty());
  // Ticks every 5 s up to +195; the 30 s mark falls among them, and the begin must be told only
  // once.
  for (int s = 40; s < 200; s += 5) monitor.tick(settings, kMonday + s);
  changes.add(monitor.take_changes());
  // The input's return clears the condition, and the later tick must not begin it again.
  monitor.on_input(settings, kMonday + 200, true);
  changes.add(monitor.take_changes());
  monitor.tick(settings, kMonday + 260);
  changes.add(monitor.take_changes());
  EXPECT_EQ(changes.seen, (std::vector<std::string>{"begin input_lost", "clear input_lost"}));

  // A loss shorter than the setting is no condition.
  HealthMonitor brief(kMonday);
  Changes none;
  brief.on_input(settings, kMonday, false);
  none.add(brief.take_changes());
  brief.tick(settings, kMonday + 20);
  none.add(brief.take_changes());
  brief.on_input(settings, kMonday + 25, true);
  none.add(brief.take_changes());
  brief.tick(settings, kMonday + 100);
  none.add(brief.take_changes());
  EXPECT_TRUE(none.seen.empty());
}

// A receiver's monitor names its receiver, so the operator knows which of
// several inputs to look at.
TEST(HealthMonitor, AReceiversConditionsNameTheReceiver) {
  HealthSettings settings;
  settings.input_lost_seconds = 30;
  // The second argument names the receiver; it appears in each change's receiver field and in its
  // text.
  HealthMonitor monitor(kMonday, "Scanner");
  monitor.on_input(settings, kMonday, false);
  monitor.tick(settings, kMonday + 35);
  monitor.on_input(settings, kMonday + 40, true);
  const auto changes = monitor.take_changes();
  // Begun by the tick at +35 and cleared at +40, both in one batch in that order; the text gives
  // the 30 s setting, not the 35 s that passed.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].receiver, "Scanner");
  EXPECT_EQ(changes[0].text, "input lost on receiver Scanner: no sound input for 30 seconds");
  EXPECT_EQ(changes[1].text, "input lost on receiver Scanner cleared");
}

TEST(HealthMonitor, NoPagesForTheSetDaysCountsFromTheStartOrTheLastPage) {
  HealthSettings settings;
  settings.quiet_days = 2;
  HealthMonitor monitor(kMonday);
  Changes changes;
  // One second short of two days after the monitor's start: nothing.
  monitor.tick(settings, kMonday + 2 * kDay - 1);
  changes.add(monitor.take_changes());
  EXPECT_TRUE(changes.seen.empty());
  // Exactly two days begins it; the tick a day later adds nothing, as the condition is already on.
  monitor.tick(settings, kMonday + 2 * kDay);
  changes.add(monitor.take_changes());
  monitor.tick(settings, kMonday + 3 * kDay);
  changes.add(monitor.take_changes());
  // The page clears it and restarts the count from the page's time, +3 days +5 s.
  monitor.on_page("Tone1", kMonday + 3 * kDay + 5);
  changes.add(monitor.take_changes());
  // Two more quiet days from that page, not from the start.
  monitor.tick(settings, kMonday + 5 * kDay + 4);
  changes.add(monitor.take_changes());
  EXPECT_EQ(changes.seen, (std::vector<std::string>{"begin no_pages", "clear no_pages"}));
  // Exactly two days after the page: the condition begins again.
  monitor.tick(settings, kMonday + 5 * kDay + 5);
  changes.add(monitor.take_changes());
  EXPECT_EQ(changes.seen,
            (std::vector<std::string>{"begin no_pages", "clear no_pages", "begin no_pages"}));
  // last_page holds the time of the latest page.
  ASSERT_TRUE(monitor.last_page());
  EXPECT_EQ(*monitor.last_page(), kMonday + 3 * kDay + 5);
}

TEST(HealthMonitor, AWeeklyTestPageThatDoesNotComeInItsWindowIsMissedUntilTheNextOne) {
  // The weekday and time of a window depend on the time zone, so it is fixed here.
  test::ScopedTimeZone zone("UTC0");
  HealthSettings settings;
  // One window for tone set Tone3, Wednesdays from 19:00 for 15 minutes.
  settings.test_pages = parse_test_pages("Tone3 Wed 19:00 15").windows;
  ASSERT_EQ(settings.test_pages.size(), 1u);
  // Monday plus two days and 19 hours is the first window's start.
  const double wednesday = kMonday + 2 * kDay + 19 * 3600;
  HealthMonitor monitor(kMonday);
  Changes changes;
  // The first week: the page comes at 19:05, on time.
  monitor.on_page("Tone3", wednesday + 300);
  changes.add(monitor.take_changes());
  // The second week it does not come; a page of another tone set is no test page.
  monitor.on_page("Tone1", wednesday + 7 * kDay + 300);
  changes.add(monitor.take_changes());
  // Minute ticks over two weeks: the first window had its page, the second did not, so one begin.
  for (double t = kMonday; t < kMonday + 14 * kDay; t += 60) monitor.tick(settings, t);
  changes.add(monitor.take_changes());
  EXPECT_EQ(changes.seen, (std::vector<std::string>{"begin test_page_missed Tone3"}));
  // The third week's page clears it.
  monitor.on_page("Tone3", wednesday + 14 * kDay + 60);
  changes.add(monitor.take_changes());
  // Ticking through the third week clears the condition and begins nothing new.
  for (double t = kMonday + 14 * kDay; t < kMonday + 21 * kDay; t += 60) monitor.tick(settings, t);
  changes.add(monitor.take_changes());
  EXPECT_EQ(changes.seen, (std::vector<std::string>{"begin test_page_missed Tone3",
                                                    "clear test_page_missed Tone3"}));
}

TEST(HealthMonitor, AWindowThatBeganBeforeTheStationListenedIsNotJudged) {
  test::ScopedTimeZone zone("UTC0");
  HealthSettings settings;
  settings.test_pages = parse_test_pages("Tone3 Mon 00:00 30").windows;
  // The window runs 00:00 to 00:30 Monday; starting at 00:10, the monitor could not have heard a
  // page in its first ten minutes.
  HealthMonitor monitor(kMonday + 600);  // started ten minutes into the window
  Changes changes;
  // Ticks run past the window's end through the rest of Monday, and still no begin is reported.
  for (double t = kMonday + 600; t < kMonday + kDay; t += 60) monitor.tick(settings, t);
  changes.add(monitor.take_changes());
  EXPECT_TRUE(changes.seen.empty());
}

TEST(HealthMonitor, FullScaleSamplesAreCountedAtEitherEnd) {
  // The two 32767 and the -32768 count, three in all; 32766 and -32767 do not.
  const std::vector<int16_t> block = {0, 32767, -32768, 32766, -32767, 32767, 100};
  EXPECT_EQ(full_scale_samples(block, 32768), 3u);
  // A block whose level stays below full scale has none to count.
  const std::vector<int16_t> quiet = {0, 32766, -32767};
  EXPECT_EQ(full_scale_samples(quiet, 32767), 0u);
}

TEST(TestPages, WindowsAreReadOrRefusedAsAWhole) {
  // One bad entry, "Tone 4 x", refuses the whole text, so the good first window is dropped too;
  // problem quotes the bad entry.
  const auto read = parse_test_pages(" Tone3 Wed 19:00 15 ; Tone 4 x;");
  EXPECT_TRUE(read.windows.empty());
  EXPECT_NE(read.problem.find("\"Tone 4 x\""), std::string::npos) << read.problem;

  // Weekday names are read in any case; the windows' fields show Sunday as 0 and Wednesday as 3.
  const auto good = parse_test_pages("Tone3 wed 19:00 15; Engine_2 SUN 07:30 90");
  EXPECT_EQ(good.problem, "");
  EXPECT_EQ(good.windows,
            (std::vector<TestPageWindow>{{"Tone3", 3, 19, 0, 15}, {"Engine_2", 0, 7, 30, 90}}));
  // An empty text gives no windows and no problem.
  EXPECT_TRUE(parse_test_pages("").windows.empty());
  EXPECT_EQ(parse_test_pages("").problem, "");

  struct Case {
    const char* text;
    const char* names;
  };
  // Each case pairs a text with the words its problem must hold: a wrong weekday, an hour of 24, a
  // one-digit hour, zero minutes, and minutes followed by other characters.
  for (const Case c :
       {Case{"Tone3 Wes 19:00 15", "not a weekday"}, Case{"Tone3 Wed 24:00 15", "not a time"},
        Case{"Tone3 Wed 9:00 15", "not a time"},
        Case{"Tone3 Wed 19:00 0", "not a number of minutes"},
        Case{"Tone3 Wed 19:00 15x", "not a number of minutes"}}) {
    const auto bad = parse_test_pages(c.text);
    EXPECT_TRUE(bad.windows.empty()) << c.text;
    EXPECT_NE(bad.problem.find(c.names), std::string::npos) << c.text << ": " << bad.problem;
  }
}

}  // namespace
}  // namespace halvik
