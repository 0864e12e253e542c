#include "detect/tone_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "audio/audio_format.h"
#include "detect/tone_loader.h"
#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/station_parts.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"
#include "support/tone_sets.h"

namespace halvik {
namespace {

using test::long_tone;
using test::Samples;
using test::two_tone;

TEST(FrequencyEstimate, PureToneOnTheBinGrid) {
  FrequencyEstimator estimator;
  const Samples tone = test::sine_blocks(1000, 1);
  EXPECT_EQ(estimator.estimate(tone, 0), 1000.3170731707318);
  EXPECT_EQ(estimator.peak_bin(), 186);
  EXPECT_EQ(estimator.estimate(tone, 0.01), 1010.3202439024391);
  EXPECT_EQ(estimator.estimate(tone, -0.02), 5512.5 * 186 / 1025 * (1 - 0.02));

  // Tones across the band land in the bin nearest their frequency.
  for (double hz : {300.0, 567.5, 1234.0, 2100.0, 3400.0}) {
    const double f = estimator.estimate(test::sine_blocks(hz, 1), 0);
    EXPECT_NEAR(f, hz, 5512.5 / 1025) << hz;
  }
}

TEST(FrequencyEstimate, OnlyTheBandCounts) {
  FrequencyEstimator estimator;
  // A loud 100 Hz hum and a loud 4500 Hz whistle lie outside bins 46 to 650;
  // the weaker 800 Hz tone wins.
  Samples mix(test::kBlock);
  const Samples hum = test::sine_blocks(100, 1, 14000), whistle = test::sine_blocks(4500, 1, 14000),
                tone = test::sine_blocks(800, 1, 2000);
  for (size_t n = 0; n < mix.size(); ++n) mix[n] = int16_t(hum[n] + whistle[n] / 2 + tone[n]);
  EXPECT_NEAR(estimator.estimate(mix, 0), 800, 5.4);
}

TEST(FrequencyEstimate, SilenceAndAMinusOneOffsetGiveTheSecondBin) {
  FrequencyEstimator estimator;
  const double second_bin = 5512.5 * 1 / 1025;
  EXPECT_EQ(estimator.estimate(test::silence_blocks(1), 0), second_bin);
  EXPECT_EQ(estimator.estimate(test::silence_blocks(1), 0.5), second_bin);
  EXPECT_EQ(estimator.estimate(test::sine_blocks(1000, 1), -1), second_bin);
}

TEST(BandPeak, LowestOfEqualLargestBinsInTheBand) {
  struct Case {
    std::vector<std::pair<int, std::complex<double>>> set;  // bin, value
    int peak;
  } cases[] = {
      {{}, 0},                                   // all zero
      {{{45, 1e9}, {651, 1e9}, {300, 1}}, 300},  // outside the band does not count
      {{{100, {3, 4}}, {300, {0, 5}}}, 100},     // equal magnitudes: the lower bin
      {{{301, {0, 5}}, {300, {5, 0}}}, 300},     // neighbours in different lanes
      {{{304, {-5, 0}}, {300, {4, 3}}}, 300},    // the same lane
      {{{650, 2}, {46, {0, -2}}}, 46},           // the band's ends
      {{{650, 3}, {46, 2}}, 650},
      {{{47, 1}, {48, 2}, {49, 3}, {50, 3}, {51, 3}}, 49},
  };
  for (const auto& c : cases) {
    std::vector<std::complex<double>> bins(1025);
    for (auto [k, v] : c.set) bins[k] = v;
    EXPECT_EQ(band_peak(bins), c.peak);
  }
}

TEST(FrequencyEstimate, RefusesBlocksOfAnotherLength) {
  FrequencyEstimator estimator;
  EXPECT_THROW(estimator.estimate(Samples(1024), 0), std::invalid_argument);
  EXPECT_THROW(estimator.estimate(Samples(4096), 0), std::invalid_argument);
}

TEST(RatioTest, EntriesPassAsTheRatioRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double history, pattern, tolerance;
    bool passes;
  } cases[] = {
      {1000.3170731707318, 1000, 0.02, true},
      {980.0001, 1000, 0.02, true},
      {980, 1000, 0.02, false},  // the bounds themselves fail
      {1020, 1000, 0.02, false},
      {1019.9999, 1000, 0.02, true},
      {1050, 1000, 0.1, true},
      {kQuietMarker, 1000, 0.1, false},  // a quiet block never passes a tone
      {kQuietMarker, 1, 0.1, false},
      {kQuietMarker, kGapMarker, 0.02, true},  // a gap takes anything but the empty start
      {247.39, kGapMarker, 0.02, true},
      {0, kGapMarker, 0.02, false},
      {1000, 0, 0.02, true},  // a 0 Hz tone passes like a gap against real entries
      {0, 0, 0.02, false},    // and fails against the empty start
      {0, 1000, 0.1, false},
      {3495.7, kSuppressedEntry, 0.1, false},
      {kQuietMarker, kSuppressedEntry, 0.1, false},
      {nan, 1000, 0.1, false},
  };
  for (const auto& c : cases) {
    const double h[] = {c.history}, p[] = {c.pattern};
    EXPECT_EQ(pattern_matches(h, p, c.tolerance), c.passes)
        << c.history << " against " << c.pattern;
  }
}

TEST(FrequencyHistory, KeepsTheNewestFortyOldestFirst) {
  FrequencyHistory history;
  for (double e : history.entries()) EXPECT_EQ(e, 0);
  for (int i = 1; i <= 45; ++i) history.append(i);
  EXPECT_EQ(history.entries().front(), 6);
  EXPECT_EQ(history.entries().back(), 45);
  auto newest = history.newest(3);
  ASSERT_EQ(newest.size(), 3u);
  EXPECT_EQ(newest[0], 43);
  EXPECT_EQ(newest[2], 45);
  EXPECT_EQ(history.newest(0).size(), 0u);
}

// A station with tone sets in force and a detector fed block by block.
class Detector : public ::testing::Test {
 protected:
  Detector() {
    station.settings.update([](Config& c) { c.audio_threshold = Number(1000LL); });
    detector.on_match = [this](const std::string& name) { matches.push_back({name, block}); };
  }

  void use(std::vector<ToneSet> sets) { station.tones.publish(ToneTables::build(std::move(sets))); }

  // Feeds whole blocks as the main loop does: loud above the threshold.
  void feed(const Samples& samples) {
    for (size_t at = 0; at + test::kBlock <= samples.size(); at += test::kBlock) {
      std::span<const int16_t> b(samples.data() + at, test::kBlock);
      detector.analyse(b, block_level(b));
      ++block;
      if (after_block) after_block();
    }
  }
  // One block per entry: a tone in Hz, or 0 for a quiet block.
  void feed_blocks(std::initializer_list<std::pair<double, size_t>> runs) {
    for (auto [hz, n] : runs) feed(hz > 0 ? test::sine_blocks(hz, n) : test::silence_blocks(n));
  }
  std::vector<std::string> matched_names() const {
    std::vector<std::string> names;
    for (auto& m : matches) names.push_back(m.first);
    return names;
  }

  test::CapturedLog log;
  test::TempDir dir;
  test::FakeClock clock;
  test::StationParts station{dir.path(), clock};
  ToneDetector detector{
      DetectorContext{station.settings, station.tones, station.clock, station.freq}};
  std::vector<std::pair<std::string, size_t>> matches;
  size_t block = 0;
  std::function<void()> after_block;
};

TEST_F(Detector, PrintsOneLinePerLoudBlockAndUpdatesFreq) {
  const Samples tone = test::sine_blocks(1000, 1, 5120);
  detector.loud_block(tone, 5120);
  EXPECT_TRUE(log.has_line("1000.3170731707318 5120 1614870000.25")) << log.text();
  EXPECT_EQ(station.freq.load(), 1000.3170731707318);
  EXPECT_EQ(detector.history().entries().back(), 1000.3170731707318);

  station.settings.update([](Config& c) { c.tone_offset = 0.01; });
  detector.loud_block(tone, 5120);
  EXPECT_EQ(station.freq.load(), 1010.3202439024391);

  log.clear();
  detector.quiet_block();
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(station.freq.load(), 1010.3202439024391);
  EXPECT_EQ(detector.history().entries().back(), kQuietMarker);
}

TEST_F(Detector, BlocksAtTheThresholdAreQuiet) {
  feed(test::sine_blocks(1000, 1, 1000));
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(detector.history().entries().back(), kQuietMarker);
  feed(test::sine_blocks(1000, 1, 1001));
  EXPECT_EQ(detector.history().entries().back(), 1000.3170731707318);
}

TEST_F(Detector, TwoTonePageWithAGapThatTakesAnything) {
  use({two_tone("Tone1", 1000, 1, 0.4, 1500, 3, "Engine 1")});
  // Whatever the two gap blocks hold, the page is found on its last B block.
  const std::vector<std::pair<double, size_t>> gaps[] = {
      {{0, 2}}, {{700, 2}}, {{1500, 2}}, {{1000, 2}}, {{2500, 1}, {0, 1}}};
  for (const auto& gap : gaps) {
    matches.clear();
    feed_blocks({{0, 5}, {1000, 5}});
    for (auto run : gap) feed_blocks({run});
    const size_t before_b = block;
    feed_blocks({{1500, 15}, {0, 3}});
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].second, before_b + 14);
  }
  EXPECT_EQ(log.count("Engine 1 Tone Set Found"), 5u);
  EXPECT_TRUE(log.has_line("Engine 1 Tone Set Found"));
}

TEST_F(Detector, AQuietBlockInsideARunPreventsTheMatch) {
  use({two_tone("Tone1", 1000, 1, 0.4, 1500, 3)});
  feed_blocks({{1000, 2}, {0, 1}, {1000, 2}, {0, 2}, {1500, 15}, {0, 20}});
  feed_blocks({{1000, 5}, {0, 2}, {1500, 7}, {0, 1}, {1500, 7}, {0, 20}});
  EXPECT_TRUE(matches.empty());
}

TEST_F(Detector, NothingMatchesBeforeThePatternsWindowIsFilled) {
  // 40 entries of 800 Hz need 40 real blocks since the start.
  use({long_tone("Longtone1", 800, 8)});
  feed_blocks({{800, 39}});
  EXPECT_TRUE(matches.empty());
  feed_blocks({{800, 1}});
  ASSERT_EQ(matched_names(), std::vector<std::string>{"Longtone1"});
  EXPECT_EQ(matches[0].second, 39u);
}

TEST_F(Detector, IdenticalPatternsBothMatchInFileOrder) {
  use({two_tone("Tone2", 1200, 0.6, 0, 800, 0.6), long_tone("Longtone1", 900, 2),
       two_tone("Tone1", 1200, 0.6, 0, 800, 0.6)});
  feed_blocks({{1200, 3}, {800, 3}});
  EXPECT_EQ(matched_names(), (std::vector<std::string>{"Tone2", "Tone1"}));
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Tone2 page Tone Set Found");
  EXPECT_EQ(lines.back(), "Tone1 page Tone Set Found");
}

TEST_F(Detector, ASuppressedSetNeverMatchesUntilRestoredOrReloaded) {
  const ToneSet set = two_tone("Tone1", 1000, 0.6, 0, 1500, 0.6);
  use({set});
  detector.on_match = [this](const std::string& name) {
    matches.push_back({name, block});
    station.tones.suppress(name);  // as the alert worker does
  };
  feed_blocks({{1000, 3}, {1500, 8}});
  EXPECT_EQ(matches.size(), 1u);  // not again on the following B blocks
  feed_blocks({{1000, 3}, {1500, 3}});
  EXPECT_EQ(matches.size(), 1u);
  station.tones.restore("Tone1");
  feed_blocks({{1000, 3}, {1500, 3}});
  EXPECT_EQ(matches.size(), 2u);
  // A reload puts every set back with its full pattern.
  use({set});
  feed_blocks({{1000, 3}, {1500, 3}});
  EXPECT_EQ(matches.size(), 3u);
}

// The alert path as the station runs it: the set is out of detection from
// its match until its alert is done, then back through reset_tones. A tone
// held on past that is still one page; the next page after the tone stopped
// is another.
TEST_F(Detector, AHeldToneStartsOneAlertHoweverLongItLasts) {
  using test::concat, test::sine, test::silence;
  struct Case {
    const char* what;
    ToneSet set;
    size_t alert_blocks;  // from the match to the return to detection
    Samples held_page;
    Samples next_page;
  };
  const Case cases[] = {
      {"long tone held 30 s on an 8 s pattern, record_seconds = 10", long_tone("Longtone1", 800, 8),
       53, concat({sine(800, 30), silence(1)}), sine(800, 8.4)},
      // The A tone sounds 2 s longer than its run, which the gap markers
      // take; an alert whose recording could not start is done at once.
      {"B tone held 30 s after a long A tone, back at once",
       two_tone("Tone1", 1000, 1, 0.4, 1500, 1), 1,
       concat({sine(1000, 3), sine(1500, 30), silence(1)}),
       concat({sine(1000, 1.1), sine(1500, 1.3)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use({c.set});
    matches.clear();
    std::optional<size_t> back_at;
    detector.on_match = [&](const std::string& name) {
      matches.push_back({name, block});
      station.tones.suppress(name);
      back_at = block + c.alert_blocks;
    };
    after_block = [&] {
      if (!back_at || block < *back_at) return;
      station.tones.current()->restore(c.set.name);  // as the alert does when it ends
      back_at.reset();
    };
    feed(c.held_page);
    EXPECT_EQ(matches.size(), 1u);
    EXPECT_FALSE(detector.holds(c.set.name));  // the silence after it let go

    feed(concat({c.next_page, silence(12)}));
    EXPECT_EQ(matched_names(), std::vector<std::string>(2, c.set.name));
  }
  // Held or not is the detector's own memory: a set only held, never taken
  // out of detection, does not match on the same tone either.
  use({long_tone("Longtone1", 800, 2)});
  matches.clear();
  after_block = nullptr;
  detector.on_match = [&](const std::string& name) { matches.push_back({name, block}); };
  feed_blocks({{800, 30}});
  EXPECT_EQ(matches.size(), 1u);
  EXPECT_TRUE(detector.holds("Longtone1"));
  // A reload keeps what is held.
  use({long_tone("Longtone1", 800, 2)});
  feed_blocks({{800, 20}});
  EXPECT_EQ(matches.size(), 1u);
  feed_blocks({{900, 1}, {800, 10}});
  EXPECT_EQ(matches.size(), 2u);
}

TEST_F(Detector, AReloadKeepsTheHistory) {
  use({two_tone("Tone1", 1000, 0.6, 0, 1500, 0.6)});
  feed_blocks({{1000, 3}, {1500, 1}});
  use({two_tone("Tone5", 1000, 0.6, 0, 1500, 0.6)});  // the page began before the reload
  feed_blocks({{1500, 2}});
  EXPECT_EQ(matched_names(), std::vector<std::string>{"Tone5"});
}

TEST_F(Detector, ToleranceAndOffsetDecideTogether) {
  // A transmitter 3 % high: missed at the default tolerance, found with a
  // wider one or with the station's offset correcting it.
  auto high = [](double hz) { return hz * 1.03; };
  ToneSet narrow = two_tone("Tone1", 1000, 0.6, 0, 1500, 0.6);
  ToneSet wide = narrow;
  wide.name = "Tone2";
  wide.tone_tolerance = 0.05;
  use({narrow, wide});
  feed_blocks({{high(1000), 3}, {high(1500), 3}});
  EXPECT_EQ(matched_names(), std::vector<std::string>{"Tone2"});

  matches.clear();
  station.settings.update([](Config& c) { c.tone_offset = 1 / 1.03 - 1; });
  feed_blocks({{high(1000), 3}, {high(1500), 3}});
  EXPECT_EQ(matched_names(), (std::vector<std::string>{"Tone1", "Tone2"}));
}

TEST_F(Detector, DecoysAreNotPages) {
  use({two_tone("Tone1", 1000, 1, 0, 1500, 3), long_tone("Longtone1", 800, 4)});
  const Samples decoys[] = {
      test::concat({test::sine(1000, 6), test::silence(3)}),                           // A alone
      test::concat({test::sine(1000, 1.2), test::sine(1600, 3.3), test::silence(3)}),  // wrong B
      test::concat({test::sine(1500, 1.2), test::sine(1000, 3.3), test::silence(3)}),  // swapped
      test::concat({test::sine(800, 3.4), test::silence(3)}),  // long tone too short
      test::concat({test::voice(20), test::silence(2)}),
      test::concat({test::noise(20, 8000, 3), test::silence(2)}),
  };
  for (const auto& d : decoys) feed(d);
  EXPECT_TRUE(matches.empty()) << matched_names().front();
  // The real pages are found, once each while their sets are out of detection.
  detector.on_match = [this](const std::string& name) {
    matches.push_back({name, block});
    station.tones.suppress(name);
  };
  feed(test::concat({test::sine(1000, 1.08), test::sine(1500, 3.3), test::silence(2)}));
  feed(test::concat({test::sine(800, 4.4), test::silence(2)}));
  EXPECT_EQ(matched_names(), (std::vector<std::string>{"Tone1", "Longtone1"}));
}

// A receiver of several runs its detector with its own settings: its
// threshold and offset in place of config.cfg's, and only its tone sets.
TEST_F(Detector, AReceiversOwnSettingsTakeThePlaceOfTheStations) {
  use({two_tone("Tone1", 1000, 1, 0, 1500, 3), two_tone("Tone2", 1200, 1, 0, 1700, 3)});
  std::atomic<double> freq{0};
  DetectorContext context{station.settings, station.tones, station.clock, freq};
  context.tone_offset = 0.02;
  context.audio_threshold = 5000;
  context.tone_sets = {"Tone2"};
  ToneDetector own(context);
  std::vector<std::string> heard;
  own.on_match = [&](const std::string& name) { heard.push_back(name); };
  auto feed_own = [&](const Samples& samples, long long amplitude) {
    for (size_t at = 0; at + test::kBlock <= samples.size(); at += test::kBlock) {
      std::span<const int16_t> b(samples.data() + at, test::kBlock);
      own.analyse(b, std::min(block_level(b), amplitude));
    }
  };
  // 2 % low on the air, put right by the receiver's offset.
  auto page = [](double a, double b) {
    return test::concat({test::sine(a / 1.02, 1.2), test::sine(b / 1.02, 3.3), test::silence(2)});
  };
  feed_own(page(1000, 1500), 8000);  // not one of its sets
  EXPECT_TRUE(heard.empty());
  feed_own(page(1200, 1700), 4000);  // below its threshold, above the station's
  EXPECT_TRUE(heard.empty());
  feed_own(page(1200, 1700), 8000);
  EXPECT_EQ(heard, std::vector<std::string>{"Tone2"});
  EXPECT_NEAR(freq.load(), 1700, 10) << "the last loud block, offset put right";
  EXPECT_EQ(station.freq.load(), 0) << "the station's own value is left alone";
}

// Two receivers on the same channel hear one page at once: the first to take
// the tone set out of detection alerts, the other does not.
TEST_F(Detector, OfTwoDetectorsHearingOnePageOnlyOneAlerts) {
  use({two_tone("Tone1", 1000, 1, 0, 1500, 3)});
  std::atomic<double> freq_a{0}, freq_b{0};
  ToneDetector a({station.settings, station.tones, station.clock, freq_a},
                 {.take_out_on_match = true});
  ToneDetector b({station.settings, station.tones, station.clock, freq_b},
                 {.take_out_on_match = true});
  int alerts = 0;
  a.on_match = b.on_match = [&](const std::string&) { ++alerts; };
  const Samples page = test::concat({test::sine(1000, 1.2), test::sine(1500, 3.3)});
  for (size_t at = 0; at + test::kBlock <= page.size(); at += test::kBlock) {
    std::span<const int16_t> block(page.data() + at, test::kBlock);
    a.analyse(block, block_level(block));
    b.analyse(block, block_level(block));
  }
  EXPECT_EQ(alerts, 1);
  EXPECT_TRUE(station.tones.current()->suppressed(0));
}

}  // namespace
}  // namespace halvik
