/*
 * Drives readtones, reset_tones and warn_duplicate_descriptions against a tones.cfg written into a
 * temporary station folder. The fake clock's sleeps can run a hook, so that alerts end or files
 * change mid-wait. The tests pin how sets load into patterns, how values default, clamp and are
 * sanitised, when a reload is refused or skipped as unchanged, how it waits up to two minutes for
 * active alerts, and which warnings it logs or shows in boxes. Tables are compared by shared
 * pointer, so an unchanged reload keeps the same object together with its suppressions.
 */
#include "station/tone_reload.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/local_time.h"
#include "detect/tone_loader.h"
#include "station/station.h"
#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

// A fake clock that runs a hook at every pause, for things that happen while
// the station waits.
class HookedClock : public test::FakeClock {
 public:
  // Set by a test to change the station while it waits, for example to end an alert or rewrite
  // tones.cfg; it runs after the fake time has advanced.
  std::function<void()> on_sleep;
  void sleep(double seconds) override {
    FakeClock::sleep(seconds);
    if (on_sleep) on_sleep();
  }
};

class ToneLoad : public ::testing::Test {
 protected:
  void write_tones(const std::string& text) { dir.write("tones.cfg", text); }
  std::shared_ptr<const ToneTables> tables() { return station.tones.current(); }
  // Keeps the tables alive in current_ so that the returned reference stays valid after a later
  // reload swaps them out; value() throws if the name is not loaded.
  const ToneSet& set(const std::string& name) {
    current_ = tables();
    return current_->set(current_->index_of(name).value());
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& s : tables()->sets()) out.push_back(s.name);
    return out;
  }
  void add_alert() {
    // An alert group that is active from now on, which makes readtones wait before it swaps
    // tables.
    alert = station.alerts.add_group({{"Tone1", "Engine 1", clock.now(), "", ""}});
  }
  AlertRegistry::GroupRef alert;

  test::CapturedLog log;
  test::TempDir dir;
  HookedClock clock;
  Station station{dir.path(), clock};

 private:
  std::shared_ptr<const ToneTables> current_;
};

const char* const kTwoSets = R"([Tone1]
Description = Engine 1
Atone = 1000
Atonelength = 1
gaplength = 0.4
Btone = 1500
Btonelength = 3

[Longtone1]
Description = County All Call
Longtone = 800
)";

// An empty file matches the empty tables a new station starts with, so it counts as unchanged.
TEST_F(ToneLoad, EmptyFileAtStartUpIsUnchanged) {
  write_tones("");
  readtones(station);
  EXPECT_TRUE(
      log.has_line("Successfully retrieved local tone info at " + display_time(clock.now())))
      << log.text();
  EXPECT_TRUE(log.has_line("tone config is unchanged"));
  EXPECT_EQ(tables()->size(), 0u);
}

TEST_F(ToneLoad, LoadsTheSetsInFileOrderWithTheirPatterns) {
  write_tones(kTwoSets);
  readtones(station);
  EXPECT_TRUE(log.has_line("tone config has changed & will now be updated")) << log.text();
  EXPECT_TRUE(log.has_line("no alerts active - updating tone config at 1614870000.25"));
  EXPECT_FALSE(log.has_line("an alert is active - waiting to update tone config at 1614870000.25"));
  EXPECT_EQ(names(), (std::vector<std::string>{"Tone1", "Longtone1"}));
  auto t = tables();
  // Five entries per second of tone: 1 s of A gives 5, the 0.4 s gap 2 markers and 3 s of B 15;
  // the long tone's active pattern is 30 entries of 800.
  Pattern expected(5, 1000);
  expected.insert(expected.end(), 2, kGapMarker);
  expected.insert(expected.end(), 15, 1500);
  EXPECT_EQ(Pattern(t->full_pattern(0).begin(), t->full_pattern(0).end()), expected);
  EXPECT_EQ(Pattern(t->active_pattern(1).begin(), t->active_pattern(1).end()), Pattern(30, 800));
  EXPECT_TRUE(set("Longtone1").long_tone);
}

TEST_F(ToneLoad, DefaultsClampsAndSanitising) {
  write_tones(R"([DEFAULT]
record_seconds = 30

[Tone1]
DESCRIPTION = Engine 1: Station/2 (Day)
ATONE = 853.2
atonelength = 10
Btone = 960
btonelength = 0.1
tone_tolerance = 0.5
exclude_from = 22:00
text_email_send =
email_subject =
record_delay = 2
ignore_after = 300
playback_during_record = 1
kelo_subscriber_id = 77

[Tone2]
Description = Engine 2
Atone = 700
Btone = 900
gaplength = -1
tone_tolerance = 0.001
exclude_to =
record_seconds = 500
release_time = -3
playback_during_record = yes
Longtone = 1200

[Belong]
Description = Siren	test
Longtone = 600
Longtonelength = 30
Atone = 1000
)");
  // Tone1's atonelength 10 is cut to 4 and btonelength 0.1 raised to 0.2, which gives 20 + 1
  // pattern entries; tone_tolerance is held between 0.01 and 0.1.
  readtones(station);
  ASSERT_EQ(tables()->size(), 3u) << log.text();
  const ToneSet& t1 = set("Tone1");
  // Colons, slashes and brackets become underscores while spaces stay; in Belong a tab becomes a
  // space.
  EXPECT_EQ(t1.description, "Engine 1_ Station_2 _Day_");
  EXPECT_EQ(t1.atonelength, 4);
  EXPECT_EQ(t1.btonelength, 0.2);
  EXPECT_EQ(t1.tone_tolerance, 0.1);
  EXPECT_EQ(t1.exclude_from, "22:00");
  EXPECT_EQ(t1.exclude_to, "00:00");
  // An empty text_email_send stays empty, but an empty email_subject takes the default subject;
  // Tone2, which has no text_email_send, gets "before record".
  EXPECT_EQ(t1.text_email_send, "");
  EXPECT_EQ(t1.email_subject, "[d] Page Received at [t]");
  EXPECT_EQ(t1.record_delay.text(), "2.0");
  EXPECT_EQ(t1.ignore_after, 300);
  EXPECT_EQ(t1.playback_during_record, 1);
  EXPECT_EQ(t1.record_seconds, 30);                  // from DEFAULT
  EXPECT_EQ(tables()->full_pattern(0).size(), 21u);  // 20 A + 1 B

  const ToneSet& t2 = set("Tone2");
  // Tone2 overrides the DEFAULT record_seconds and its 500 is cut to 120; release_time -3 becomes
  // 0, playback_during_record "yes" reads as 0, and its Longtone key is ignored.
  EXPECT_EQ(t2.atonelength, 0.6);
  EXPECT_EQ(t2.tone_tolerance, 0.01);
  EXPECT_EQ(t2.exclude_from, "00:00");
  EXPECT_EQ(t2.exclude_to, "00:00");
  EXPECT_EQ(t2.text_email_send, "before record");
  EXPECT_EQ(t2.record_delay.text(), "0");
  EXPECT_EQ(t2.ignore_after, -1);
  EXPECT_EQ(t2.playback_during_record, 0);
  EXPECT_EQ(t2.record_seconds, 120);
  EXPECT_EQ(t2.release_time, 0);
  EXPECT_EQ(t2.longtone, 0);  // a key of the other kind has no effect
  EXPECT_EQ(tables()->full_pattern(1).size(), 6u);

  const ToneSet& t3 = set("Belong");
  // Belong loads as a long tone: its longtonelength 30 is cut to 8, which gives 40 entries at five
  // per second, so its Atone adds nothing.
  EXPECT_TRUE(t3.long_tone);
  EXPECT_EQ(t3.description, "Siren test");
  EXPECT_EQ(t3.longtonelength, 8);
  EXPECT_EQ(tables()->full_pattern(2).size(), 40u);
}

TEST_F(ToneLoad, AMissingRequiredKeyFailsTheWholeReload) {
  write_tones(kTwoSets);
  readtones(station);
  const auto before = tables();
  struct Case {
    const char* section;
    bool fetchable;  // false: a value cannot even be fetched for the comparison
  } cases[] = {
      {"[Tone5]\nDescription = x\nBtone = 900\n", true},
      {"[Tone5]\nDescription = x\nAtone = abc\nBtone = 900\n", true},
      {"[Tone5]\nAtone = 700\nBtone = 900\n", true},
      {"[Longtone2]\nDescription = x\nAtone = 700\n", true},
      {"[Tone5]\nDescription = 50%\nAtone = 700\nBtone = 900\n", false},
      {"[Tone5]\nDescription = x\nAtone = 700\nBtone = 9\nnote = 5%(x\n", false},
  };
  // Each bad section is appended to a good file; the tables object stays the same, and exactly one
  // Traceback is logged per attempt.
  for (const auto& c : cases) {
    write_tones(std::string(kTwoSets) + "\n" + c.section);
    log.clear();
    readtones(station);
    EXPECT_EQ(tables(), before) << c.section;
    EXPECT_EQ(log.count("Traceback"), 1u) << log.text();
    // The next update fails the same way: the previous tone file stayed.
    readtones(station);
    EXPECT_EQ(log.count("Traceback"), 2u) << log.text();
    // When values can be fetched, the comparison sees a change and logs it on both tries before
    // the load fails; a lone % or a broken %( reference stops the comparison itself, so no change
    // line appears.
    EXPECT_EQ(log.count("tone config has changed & will now be updated"), c.fetchable ? 2u : 0u)
        << c.section;
    EXPECT_EQ(log.count("tone config is unchanged"), 0u);
  }
  // With the file gone the reload fails as well and keeps the tables.
  std::filesystem::remove(dir / "tones.cfg");
  log.clear();
  readtones(station);
  EXPECT_EQ(tables(), before);
  EXPECT_GE(log.count("Traceback"), 1u);
}

TEST_F(ToneLoad, AnUnchangedFileKeepsTheUnitAndItsSuppressions) {
  write_tones(kTwoSets);
  readtones(station);
  const auto unit = tables();
  station.tones.suppress("Tone1");
  // Other order, comments, blank lines and key case: the same tone file.
  write_tones(R"(# reordered
[Longtone1]
LONGTONE = 800

description = County All Call
[Tone1]
; comment
Btone = 1500
Btonelength = 3
Description = Engine 1
Atone = 1000
Atonelength = 1
gaplength = 0.4
)");
  log.clear();
  readtones(station);
  EXPECT_TRUE(log.has_line("tone config is unchanged")) << log.text();
  // Same pointer: section and key order, comments, blank lines and key case do not count as
  // changes, so Tone1 stays suppressed.
  EXPECT_EQ(tables(), unit);
  EXPECT_TRUE(tables()->suppressed(0));

  // A changed value is a change: every set comes back active.
  write_tones(std::string(kTwoSets) + "record_seconds = 20\n");
  readtones(station);
  EXPECT_NE(tables(), unit);
  EXPECT_FALSE(tables()->suppressed(0));
  EXPECT_EQ(set("Longtone1").record_seconds, 20);
}

TEST_F(ToneLoad, ADefaultSectionChangeIsAChange) {
  // Only a DEFAULT value differs from the empty start, and that alone counts as a change.
  write_tones("[DEFAULT]\nrecord_seconds = 20\n");
  readtones(station);
  EXPECT_TRUE(log.has_line("tone config has changed & will now be updated")) << log.text();
}

TEST_F(ToneLoad, WaitsForActiveAlertsUpToTwoMinutes) {
  write_tones(kTwoSets);
  add_alert();
  // With an alert open, the reload waits 120 s of fake time, from 1614870000.25 to 1614870120.25,
  // then gives up and leaves the tables empty.
  readtones(station);
  EXPECT_TRUE(log.has_line("an alert is active - waiting to update tone config at 1614870000.25"))
      << log.text();
  EXPECT_EQ(log.count("timed out at "), 1u);
  EXPECT_TRUE(
      log.has_line("timed out at 1614870120.25 trying to update tones due to active "
                   "alerts - will try again at next update interval"))
      << log.text();
  EXPECT_EQ(tables()->size(), 0u);

  // The next update tries again; the alert ends after 30 s of waiting.
  const double start = clock.now();
  // The hook ends the alert once 30 s of waiting have passed, so the second attempt goes ahead
  // within its two-minute limit.
  clock.on_sleep = [&] {
    if (clock.now() - start >= 30) station.alerts.remove(alert);
  };
  log.clear();
  readtones(station);
  EXPECT_TRUE(log.has_line("tone config has changed & will now be updated")) << log.text();
  EXPECT_EQ(log.count("no alerts active - updating tone config at "), 1u);
  EXPECT_EQ(tables()->size(), 2u);
}

TEST_F(ToneLoad, RepeatedSectionsWarnOnceEachThenTheLoadFails) {
  write_tones(kTwoSets);
  readtones(station);
  const auto before = tables();
  // Tone1 appears three times, once padded with spaces, and Tone3 twice, yet each name is warned
  // about once and the repeats stop the load.
  write_tones(std::string(kTwoSets) + "\n  [Tone1]  \n[Tone3]\n[Tone1]\n[Tone3]\n");
  log.clear();
  readtones(station);
  EXPECT_EQ(log.count("found more than once"), 2u) << log.text();
  EXPECT_TRUE(
      log.has_line("tones.cfg warning - [Tone1] found more than once in tones.cfg.  Please "
                   "fix tones.cfg file"));
  EXPECT_TRUE(
      log.has_line("tones.cfg warning - [Tone3] found more than once in tones.cfg.  Please "
                   "fix tones.cfg file"));
  EXPECT_EQ(tables(), before);

  // In display mode the same warnings are error boxes.
  std::vector<std::pair<std::string, std::string>> boxes;
  station.display_mode = true;
  // In display mode the warnings become boxes titled "tones.cfg warning", and none of them goes to
  // the log.
  station.set_gui_hooks({.error_box = [&](const std::string& title, const std::string& text) {
    boxes.emplace_back(title, text);
  }});
  log.clear();
  readtones(station);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].first, "tones.cfg warning");
  EXPECT_EQ(boxes[0].second,
            "[Tone1] found more than once in tones.cfg.  Please fix tones.cfg file");
  EXPECT_EQ(log.count("found more than once"), 0u);
}

TEST_F(ToneLoad, RepeatedSectionWarningsFollowFirstOccurrenceWhateverTheLineEnds) {
  // [Longtone1] is repeated before [Tone1] is, but [Tone1] comes first.
  const std::string lines[] = {
      "[Tone1]",     "Description = Engine 1", "Atone = 1000", "Btone = 1500",
      "[Longtone1]", "Longtone = 800",         "[Longtone1]",  "[Tone1]"};
  // The warning order is the same for LF, CRLF and lone CR line ends.
  for (const std::string end : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(::testing::PrintToString(end));
    std::string text;
    for (const auto& line : lines) text += line + end;
    write_tones(text);
    log.clear();
    readtones(station);
    std::vector<std::string> warnings;
    for (const auto& line : log.lines())
      if (line.find("found more than once") != std::string::npos) warnings.push_back(line);
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "tones.cfg warning - [Tone1] found more than once in tones.cfg.  Please fix "
                  "tones.cfg file",
                  "tones.cfg warning - [Longtone1] found more than once in tones.cfg.  Please fix "
                  "tones.cfg file"}))
        << log.text();
  }
}

TEST_F(ToneLoad, APatternLongerThanTheHistoryIsRefusedAndTheOthersLoad) {
  write_tones(std::string(R"([Tone0]
Description = Long gap
Atone = 600
Atonelength = 2
gaplength = 4.2
Btone = 700
Btonelength = 2
)") + kTwoSets);
  // Tone0 needs 2 s + 4.2 s + 2 s at five entries a second, 10 + 21 + 10 = 41 entries, too many
  // for the history; only it is dropped, and the remaining sets are indexed from 0.
  readtones(station);
  EXPECT_EQ(names(), (std::vector<std::string>{"Tone1", "Longtone1"})) << log.text();
  EXPECT_EQ(tables()->index_of("Tone1"), 0u);
  EXPECT_EQ(log.count("tone set Tone0 (Long gap) is not loaded: its pattern would have 41 entries"),
            1u)
      << log.text();
}

TEST_F(ToneLoad, ResetTonesRestoresAfterTheDelay) {
  write_tones(kTwoSets);
  readtones(station);
  station.tones.suppress("Longtone1");
  log.clear();
  // The delay appears in the log in its own text form: 300.0 for a double, 0 for an integer.
  reset_tones(station, Number(300.0), "Longtone1");
  EXPECT_EQ(clock.sleeps().back(), 300);
  EXPECT_TRUE(
      log.has_line("Adding County All Call back to detection list after 300.0 second delay"))
      << log.text();
  EXPECT_FALSE(tables()->suppressed(1));

  station.tones.suppress("Longtone1");
  const size_t sleeps = clock.sleeps().size();
  // A zero delay restores the set at once without calling sleep.
  reset_tones(station, Number(0LL), "Longtone1");
  EXPECT_EQ(clock.sleeps().size(), sleeps);  // no pause
  EXPECT_TRUE(log.has_line("Adding County All Call back to detection list after 0 second delay"));
  EXPECT_FALSE(tables()->suppressed(1));

  log.clear();
  // An unknown set logs nothing, whatever the delay.
  reset_tones(station, Number(-5LL), "Tone9");
  EXPECT_EQ(log.text(), "");
}

TEST_F(ToneLoad, ResetTonesActsOnTheUnitInForceWhenItEnds) {
  write_tones(kTwoSets);
  readtones(station);
  // The tone set disappears while the reset waits: nothing happens.
  clock.on_sleep = [&] {
    // The hook clears itself first, so that any pause inside the nested readtones does not run it
    // again; the new file has no Tone1, so the waiting reset finds nothing to restore.
    clock.on_sleep = nullptr;
    write_tones("[Tone7]\nDescription = x\nAtone = 1\nBtone = 2\n");
    readtones(station);
  };
  log.clear();
  reset_tones(station, Number(60.0), "Tone1");
  EXPECT_EQ(log.count("Adding"), 0u) << log.text();
}

TEST_F(ToneLoad, DuplicateDescriptionsWarnOnceAndBothSetsStay) {
  write_tones(R"([Tone1]
Description = Engine: 1
Atone = 1000
Btone = 1500
[Tone2]
Description = Engine_ 1
Atone = 1100
Btone = 1600
[Tone3]
Description = Engine_ 1
Atone = 1200
Btone = 1700
)");
  readtones(station);
  log.clear();
  // After sanitising, "Engine: 1" equals "Engine_ 1", so all three sets share one description; a
  // single warning covers them all, and every set stays loaded.
  warn_duplicate_descriptions(station);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "tones.cfg warning - One or more duplicate Descriptions was found in "
                             "tones.cfg.  Please fix tones.cfg file and ensure each tone set has a "
                             "different Description"});
  EXPECT_EQ(tables()->size(), 3u);
  write_tones(kTwoSets);
  readtones(station);
  log.clear();
  // With distinct descriptions the check logs nothing.
  warn_duplicate_descriptions(station);
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace halvik
