/*
 * Checks how a ToneSet becomes the detector's patterns, and how ToneTables and ToneRegistry hold
 * them. pattern_entries turns seconds into entries of a fifth of a second. full_pattern lays out
 * the first tone, the gap and the second tone, and refuses a pattern longer than the 40-block
 * history. ToneTables finds sets by exact name and swaps a set's active pattern whole between the
 * full and the suppressed form. ToneRegistry publishes a unit in which every set starts active.
 * The last test runs writers and a reader at once to check that no reader ever sees a half-swapped
 * or resized pattern.
 */
#include "detect/tone_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "detect/tone_tables.h"
#include "support/tone_sets.h"

namespace halvik {
namespace {

TEST(ToneSet, PatternEntriesRoundHalfToEvenOnTheFifthOfASecond) {
  const std::pair<double, double> cases[] = {
      {0.3, 1}, {0.5, 2},  {0.6, 3}, {0.7, 3}, {0.9, 4}, {1, 5},    {1.1, 6}, {1.3, 6},
      {1.5, 8}, {2.5, 12}, {4, 20},  {8, 40},  {0.1, 0}, {-0.4, 0}, {-3, 0},  {0, 0},
  };
  // Seconds times five, rounded half to even: 0.5 s is 2.5 entries and gives 2, 1.5 s is 7.5 and
  // gives 8, 2.5 s is 12.5 and gives 12. At 0.1 s and below, and for any negative length, there
  // are no entries.
  for (auto [seconds, entries] : cases) EXPECT_EQ(pattern_entries(seconds), entries) << seconds;
}

TEST(ToneSet, TwoToneAndLongTonePatterns) {
  // A 1 s tone at 1000 Hz gives 5 entries, the 0.4 s gap gives 2 gap markers, and the 3 s tone at
  // 1500 Hz gives 15 entries: 22 in all.
  ToneSet two = test::two_tone("Tone1", 1000, 1, 0.4, 1500, 3);
  Pattern expected(5, 1000);
  expected.insert(expected.end(), 2, kGapMarker);
  expected.insert(expected.end(), 15, 1500);
  EXPECT_EQ(full_pattern(two), expected);
  // The suppressed form keeps the full pattern's length, with every entry replaced.
  EXPECT_EQ(suppressed_pattern(expected), Pattern(22, 10000));

  two.gaplength = -2;  // no gap entries
  // A negative gap rounds to no entries, leaving only the 5 + 15 tone entries.
  EXPECT_EQ(full_pattern(two).size(), 20u);

  ToneSet long_set = test::long_tone("Longtone1", 800, 8);
  long_set.atone = 1000;  // keys of the other kind have no effect
  // A long-tone set's 8 s gives 40 entries, all at its Longtone frequency.
  EXPECT_EQ(full_pattern(long_set), Pattern(40, 800));
}

TEST(ToneSet, PatternsLongerThanTheHistoryAreRefused) {
  ToneSet set = test::two_tone("Tone9", 1000, 4, 0, 1500, 4);
  EXPECT_EQ(full_pattern(set).size(), 40u);
  // 4 s + 4 s fill the 40 entries exactly, so a single 0.2 s gap entry takes the pattern over the
  // history.
  set.gaplength = 0.2;  // 41 entries
  EXPECT_THROW(full_pattern(set), PatternError);
  // A huge gap must also end in the PatternError rather than in an overflowing count.
  set.gaplength = 1e300;
  try {
    full_pattern(set);
    ADD_FAILURE();
  } catch (const PatternError& e) {
    EXPECT_NE(std::string(e.what()).find("more than the 40 blocks"), std::string::npos);
  }
  // NaN has no entry count, so it too must be refused.
  set.gaplength = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(full_pattern(set), PatternError);
}

TEST(ToneSet, NamesWithLongAreLongToneSets) {
  // Any name holding "long" in any case is a long-tone name, even inside a word like "Belong". A
  // space inside the word or a zero for the "o" does not count.
  for (const char* name : {"Longtone3", "LONG-A", "Belong", "xlOngx"})
    EXPECT_TRUE(is_long_tone_name(name)) << name;
  for (const char* name : {"Tone7", "Lon g", "L0ng", ""}) EXPECT_FALSE(is_long_tone_name(name));
}

TEST(ToneSet, DescriptionSanitising) {
  EXPECT_EQ(sanitize_description("Engine 1: Station/2 (Day)"), "Engine 1_ Station_2 _Day_");
  // Each of these 18 punctuation characters becomes one underscore.
  EXPECT_EQ(sanitize_description(".!,;:$%^&*|()?/\\<>"), std::string(18, '_'));
  // Tabs, carriage returns and newlines become spaces, not underscores.
  EXPECT_EQ(sanitize_description("a\tb\rc\nd"), "a b c d");
  // Nothing in a Description can change what a shell command does.
  EXPECT_EQ(sanitize_description("Rescue-7 [North] #2 'x' \"y\" `z` $(id) ~=+"),
            "Rescue-7 [North] #2 _x_ _y_ _z_ __id_ ~=+");
}

TEST(ToneTables, ActivePatternsSwitchWholeByName) {
  const ToneSet a = test::two_tone("Tone1", 1000, 0.6, 0, 1500, 0.6);
  const ToneSet b = test::long_tone("Longtone1", 700, 6);
  auto tables = ToneTables::build({a, b});
  // Sets keep the order they were built in, so Longtone1 is at index 1.
  ASSERT_EQ(tables->index_of("Longtone1"), 1u);
  EXPECT_FALSE(tables->index_of("tone1"));  // names are case-sensitive

  EXPECT_TRUE(tables->suppress("Longtone1"));
  // Long-tone set b's 6 s give 30 entries, so the suppressed form is 30 entries long.
  EXPECT_EQ(Pattern(tables->active_pattern(1).begin(), tables->active_pattern(1).end()),
            Pattern(30, 10000));
  EXPECT_FALSE(tables->suppressed(0));
  EXPECT_TRUE(tables->restore("Longtone1"));
  EXPECT_EQ(Pattern(tables->active_pattern(1).begin(), tables->active_pattern(1).end()),
            Pattern(30, 700));
  // A name not in the tables changes nothing, and suppress reports false.
  EXPECT_FALSE(tables->suppress("Tone2"));

  ToneRegistry registry;
  registry.publish(tables);
  EXPECT_TRUE(registry.suppress("Tone1"));
  // The registry acts on the very tables it published, so the suppression shows through the
  // `tables` handle held here.
  EXPECT_TRUE(tables->suppressed(0));
  // A new unit starts with every tone set active with its full pattern.
  registry.publish(ToneTables::build({a, b}));
  EXPECT_FALSE(registry.current()->suppressed(0));
}

TEST(ToneTables, DuplicateDescriptions) {
  const ToneSet a = test::two_tone("A", 1000, 0.6, 0, 1000, 0.6, "Engine 1");
  ToneSet b = test::two_tone("B", 1000, 0.6, 0, 1000, 0.6, "Engine 2");
  EXPECT_FALSE(ToneTables::build({a, b})->has_duplicate_descriptions());
  b.description = "Engine 1";
  EXPECT_TRUE(ToneTables::build({a, b})->has_duplicate_descriptions());
}

}  // namespace
}  // namespace halvik

namespace halvik {
namespace {

// Writers flip active patterns and publish new units while a reader walks
// them as the detector does: every pattern it sees is one whole pattern.
TEST(ToneTables, ReadersSeeWholePatternsWhileWritersSwapThem) {
  // Set i has a 0.6 s tone (3 entries), a gap of 0.2·i s (i entries) and another 0.6 s tone (3
  // entries). Each pattern's length is therefore 6 + i, which tells a pattern from its neighbours.
  std::vector<ToneSet> sets;
  for (int i = 0; i < 8; ++i) {
    sets.push_back(
        test::two_tone("Tone" + std::to_string(i), 1000 + i, 0.6, 0.2 * i, 2000 + i, 0.6));
  }
  ToneRegistry registry;
  registry.publish(ToneTables::build(sets));
  std::atomic<bool> stop{false};
  std::thread suppressor([&] {
    // The suppressor and restorer keep cycling through all eight names until the reader has
    // finished.
    for (int n = 0; !stop; ++n) registry.suppress("Tone" + std::to_string(n % 8));
  });
  std::thread restorer([&] {
    for (int n = 0; !stop; ++n) registry.restore("Tone" + std::to_string(n % 8));
  });
  std::thread reloader([&] {
    // The reloader stops after 200 publishes. Each new unit brings every set back to full, racing
    // with the suppressor.
    for (int n = 0; n < 200; ++n) registry.publish(ToneTables::build(sets));
  });
  size_t mixed = 0;
  for (int round = 0; round < 20000; ++round) {
    // The reader holds one unit for a whole pass, as the detector does, even if a newer one is
    // published meanwhile.
    auto tables = registry.current();
    for (size_t i = 0; i < tables->size(); ++i) {
      auto p = tables->active_pattern(i);
      const bool suppressed = p[0] == kSuppressedEntry;
      for (double e : p)
        if ((e == kSuppressedEntry) != suppressed) ++mixed;
      // A wrong length means the pattern came from another set or was torn.
      if (p.size() != 6 + i) ++mixed;
    }
  }
  reloader.join();
  // stop is set only after the reloader has joined, so suppression and restoring go on through
  // every publish.
  stop = true;
  suppressor.join();
  restorer.join();
  EXPECT_EQ(mixed, 0u);
}

}  // namespace
}  // namespace halvik
