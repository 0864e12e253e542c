// The kinds of tone set that tones.cfg selects with its `type` key, as the
// loader reads them, and how the block detector lives beside them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detect/tone_detector.h"
#include "detect/tone_loader.h"
#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/station_parts.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"

namespace halvik {
namespace {

BuiltTones load(const std::string& text) {
  return build_tone_tables(ToneFile::parse(text));
}

const ToneSet& loaded(const BuiltTones& built, const std::string& name) {
  return built.tables->set(built.tables->index_of(name).value());
}

const char* const kEveryKind = R"([Tone1]
Description = Engine 1
Atone = 1000
Btone = 1500

[Longtone1]
Description = County All Call
Longtone = 800

[Tone2]
type = HiLow
Description = Evacuate
Hitone = 1200
Lowtone = 800
hilow_seconds = 3
tone_tolerance = 0.05
record_seconds = 30

[Tone3]
type = pulsed
Description = Pulsed
Pulsetone = 1500
pulse_on = 0.5
pulse_off = 0.25
pulse_count = 4
alert_command = /usr/local/bin/siren

[Tone4]
type = selcall
Description = Station 21335
selcall_standard = zvei1
selcall = 21335
mp3_emails = crew@example.org

[Tone5]
type = dtmf
Description = Door
dtmf = 12a*#d

[Longtone2]
type = twotone
Description = Named long, typed two-tone
Atone = 600
Btone = 700

[Tone6]
type = LONGTONE
Description = Named two-tone, typed long
Longtone = 900
Atone = 100
)";

// Every kind loads from one file with no refusals, and each set gets its own keys. Where the
// `type` key and the section name disagree, the type decides the kind.
TEST(ToneKinds, EveryKindLoadsWithItsKeys) {
  const BuiltTones built = load(kEveryKind);
  EXPECT_EQ(built.refused, std::vector<std::string>{});
  // Eight sections give eight sets. Without a refused section, each of them must be in the tables.
  ASSERT_EQ(built.tables->size(), 8u);

  const ToneSet& t1 = loaded(built, "Tone1");
  EXPECT_EQ(t1.kind, ToneKind::two_tone);
  EXPECT_FALSE(t1.long_tone);
  // With no `type` key the stored type stays empty, and the kind comes from the name alone:
  // "Tone1" has no "long" in it, so it is two-tone.
  EXPECT_EQ(t1.type, "");
  const ToneSet& l1 = loaded(built, "Longtone1");
  EXPECT_EQ(l1.kind, ToneKind::long_tone);
  EXPECT_TRUE(l1.long_tone);

  const ToneSet& hilow = loaded(built, "Tone2");
  EXPECT_EQ(hilow.kind, ToneKind::hilow);
  EXPECT_FALSE(hilow.long_tone);
  // The type is stored in lower case, whatever case the file used; the file wrote "HiLow".
  EXPECT_EQ(hilow.type, "hilow");
  EXPECT_EQ(hilow.hitone, 1200);
  EXPECT_EQ(hilow.lowtone, 800);
  EXPECT_EQ(hilow.hilow_seconds, 3);
  EXPECT_EQ(hilow.hilow_period, 0.25);  // its default
  EXPECT_EQ(hilow.tone_tolerance, 0.05);
  EXPECT_EQ(hilow.record_seconds, 30);
  // Atone is not a hilow key, so it keeps its zero value on this set.
  EXPECT_EQ(hilow.atone, 0);

  const ToneSet& pulsed = loaded(built, "Tone3");
  EXPECT_EQ(pulsed.kind, ToneKind::pulsed);
  EXPECT_EQ(pulsed.pulsetone, 1500);
  EXPECT_EQ(pulsed.pulse_on, 0.5);
  EXPECT_EQ(pulsed.pulse_off, 0.25);
  EXPECT_EQ(pulsed.pulse_count, 4);
  EXPECT_EQ(pulsed.alert_command, "/usr/local/bin/siren");

  const ToneSet& selcall = loaded(built, "Tone4");
  EXPECT_EQ(selcall.kind, ToneKind::selcall);
  EXPECT_EQ(selcall.selcall_standard, "ZVEI1");  // the written form, whatever the case read
  EXPECT_EQ(selcall.selcall, "21335");
  EXPECT_EQ(selcall.mp3_emails, "crew@example.org");
  // Tone4 gives no tone_tolerance, so it takes 0.02, while Tone2 keeps the 0.05 it wrote.
  EXPECT_EQ(selcall.tone_tolerance, 0.02);

  const ToneSet& dtmf = loaded(built, "Tone5");
  EXPECT_EQ(dtmf.kind, ToneKind::dtmf);
  // The DTMF letters are upper-cased as read: "12a*#d" becomes "12A*#D".
  EXPECT_EQ(dtmf.dtmf, "12A*#D");

  // An explicit type outranks the name.
  const ToneSet& typed_two = loaded(built, "Longtone2");
  EXPECT_EQ(typed_two.kind, ToneKind::two_tone);
  // The long_tone flag follows the kind, not the name: "Longtone2" is typed two-tone, so the flag
  // is false.
  EXPECT_FALSE(typed_two.long_tone);
  EXPECT_EQ(typed_two.atone, 600);
  const ToneSet& typed_long = loaded(built, "Tone6");
  EXPECT_EQ(typed_long.kind, ToneKind::long_tone);
  EXPECT_TRUE(typed_long.long_tone);
  EXPECT_EQ(typed_long.longtone, 900);
  EXPECT_EQ(typed_long.atone, 0);  // a key of the other kind has no effect

  // The block detector's patterns: as before for its own kinds, one entry no
  // block matches for the others.
  EXPECT_EQ(built.tables->full_pattern(0).size(), 6u);
  // Sets are indexed in file order, so index 1 is Longtone1 and index 0 is Tone1. These two
  // patterns come from their default lengths, at 6 and 30 entries.
  EXPECT_EQ(built.tables->full_pattern(1).size(), 30u);
  for (const char* name : {"Tone2", "Tone3", "Tone4", "Tone5"}) {
    const auto pattern = built.tables->full_pattern(built.tables->index_of(name).value());
    // Each of the four other kinds gets a one-entry pattern of kSuppressedEntry, so the block
    // detector never matches them.
    EXPECT_EQ(Pattern(pattern.begin(), pattern.end()), Pattern{kSuppressedEntry}) << name;
  }
}

// Each case appends a bad Tone9 after a good Tone1. The bad set must give exactly one warning
// line, made of the fixed prefix and its problem, and Tone1 must still be the only set loaded. The
// cases show that values are echoed with one decimal ("0" reads back as "0.0"), and that "inf" and
// "2.5" count as not a number for a length and a count.
TEST(ToneKinds, ABadSectionIsRefusedInOneLineAndTheOthersLoad) {
  const std::string good = "[Tone1]\nDescription = Engine 1\nAtone = 1000\nBtone = 1500\n\n";
  // The refusal names the section and, in parentheses, its Description, before the colon and the
  // problem.
  const std::string refused = "tones.cfg warning - tone set Tone9 (Bad) is not loaded: ";
  struct Case {
    std::string section;  // after "[Tone9]\nDescription = Bad\n"
    std::string problem;
  } cases[] = {
      {"type = selcal\n",
       "type = selcal is not a kind of tone set (twotone, longtone, hilow, pulsed, selcall, dtmf)"},
      {"type = selcall\nselcall_standard = ZVEI4\nselcall = 12345\n",
       "selcall_standard \"ZVEI4\" is not one of ZVEI1, ZVEI2, ZVEI3, CCIR, EEA, EIA"},
      {"type = selcall\nselcall_standard = CCIR\nselcall = 12E45\n",
       "selcall: the call \"12E45\" holds \"E\", not a digit 0-9"},
      {"type = selcall\nselcall_standard = CCIR\nselcall = 12 45\n",
       "selcall: the call \"12 45\" holds \" \", not a digit 0-9"},
      {"type = selcall\nselcall_standard = CCIR\nselcall =\n", "selcall: the call has no digits"},
      {"type = selcall\nselcall = 12345\n", "required key selcall_standard is missing"},
      {"type = dtmf\ndtmf = 12E\n",
       "dtmf: the DTMF sequence \"12E\" holds \"E\", not one of 0-9, A-D, * and #"},
      {"type = dtmf\ndtmf =\n", "dtmf: the DTMF sequence has no digits"},
      {"type = dtmf\n", "required key dtmf is missing"},
      {"type = hilow\nLowtone = 800\nhilow_seconds = 2\n",
       "required key hitone is missing or not a number"},
      {"type = hilow\nHitone = high\nLowtone = 800\nhilow_seconds = 2\n",
       "required key hitone is missing or not a number"},
      {"type = hilow\nHitone = 1200\nLowtone = 0\nhilow_seconds = 2\n",
       "Lowtone = 0.0 is not a frequency the station hears (above 0 and below 5512.5 Hz)"},
      {"type = hilow\nHitone = 6000\nLowtone = 800\nhilow_seconds = 2\n",
       "Hitone = 6000.0 is not a frequency the station hears (above 0 and below 5512.5 Hz)"},
      {"type = hilow\nHitone = 1200\nLowtone = 800\nhilow_seconds = 0\n",
       "hilow_seconds = 0.0 is not a length: it must be more than 0 seconds"},
      {"type = hilow\nHitone = 1200\nLowtone = 800\nhilow_seconds = 2\nhilow_period = -0.25\n",
       "hilow_period = -0.25 is not a length: it must be more than 0 seconds"},
      {"type = pulsed\npulse_on = 0.5\npulse_off = 0.5\npulse_count = 3\n",
       "required key pulsetone is missing or not a number"},
      {"type = pulsed\nPulsetone = 1000\npulse_on = 0.5\npulse_off = 0\npulse_count = 3\n",
       "pulse_off = 0.0 is not a length: it must be more than 0 seconds"},
      {"type = pulsed\nPulsetone = 1000\npulse_on = inf\npulse_off = 1\npulse_count = 3\n",
       "required key pulse_on is missing or not a number"},
      {"type = pulsed\nPulsetone = 1000\npulse_on = 0.5\npulse_off = 0.5\npulse_count = 0\n",
       "pulse_count = 0 is not a count: it must be 1 or more"},
      {"type = pulsed\nPulsetone = 1000\npulse_on = 0.5\npulse_off = 0.5\npulse_count = 2.5\n",
       "required key pulse_count is missing or not a number"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh file made of the good section, the bad section's name and
    // Description, and its own keys.
    const BuiltTones built = load(good + "[Tone9]\nDescription = Bad\n" + c.section);
    EXPECT_EQ(built.refused, std::vector<std::string>{refused + c.problem}) << c.section;
    // ASSERT stops this case before set(0) could be read from empty tables.
    ASSERT_EQ(built.tables->size(), 1u) << c.section;
    EXPECT_EQ(built.tables->set(0).name, "Tone1");
  }

  // Without its Description the line names the set alone.
  const BuiltTones built = load(good + "[Tone9]\ntype = dtmf\ndtmf = 1\n");
  // Both the type and the DTMF sequence here are valid, so the only problem is the missing
  // Description. It is reported in lower case as "description".
  EXPECT_EQ(built.refused,
            std::vector<std::string>{
                "tones.cfg warning - tone set Tone9 is not loaded: required key description is "
                "missing"});
}

// Unlike the new kinds, a two-tone or long-tone set that lacks a tone makes the whole load throw.
// This holds for an explicit type, and for a set made long-tone by its name that gives only an
// Atone.
TEST(ToneKinds, TwoToneAndLongToneSetsFailTheFileAsBeforeWhateverTheirType) {
  // An explicit type of the two old kinds reads as the name rule does: a
  // missing tone is no refusal of the one set but a failure of the file.
  for (const char* section : {"[Tone1]\ntype = twotone\nDescription = x\nBtone = 900\n",
                              "[Tone1]\ntype = longtone\nDescription = x\nAtone = 900\n",
                              "[Longtone1]\nDescription = x\nAtone = 900\n"}) {
    // EXPECT_THROW alone would also pass for a ToneSetRefused that is a SettingsError. The second
    // load catches ToneSetRefused first to tell a refusal of one set apart from a failure of the
    // file.
    EXPECT_THROW(load(section), SettingsError) << section;
    try {
      load(section);
    } catch (const ToneSetRefused&) {
      ADD_FAILURE() << "refused, not failed: " << section;
    } catch (const SettingsError&) {
    }
  }
}

// read_tone_set signals a bad set by throwing ToneSetRefused, which carries the Description apart
// from its message.
TEST(ToneKinds, ReadToneSetThrowsTheRefusalForItsCallers) {
  const SettingsFile file =
      SettingsFile::parse("[Tone1]\ntype = dtmf\nDescription = D\ndtmf = x\n");
  try {
    read_tone_set(file, "Tone1");
    // Reached only if read_tone_set returned, that is, if "x" was accepted as a DTMF sequence.
    FAIL() << "read";
  } catch (const ToneSetRefused& e) {
    EXPECT_EQ(e.description, "D");
    // The message names the set and the problem only: no "tones.cfg warning" prefix and no
    // Description, unlike the lines in `refused`.
    EXPECT_EQ(std::string(e.what()),
              "tone set Tone1: dtmf: the DTMF sequence \"x\" holds \"x\", not one of 0-9, A-D, "
              "* and #");
  }
}

TEST(ToneKinds, KindNamesReadBothWays) {
  // tone_kind_of takes the type and then the section name. An empty type falls back to the name;
  // any other type is read without regard to case and outranks the name.
  EXPECT_EQ(tone_kind_of("", "Tone1"), ToneKind::two_tone);
  EXPECT_EQ(tone_kind_of("", "Longtone1"), ToneKind::long_tone);
  EXPECT_EQ(tone_kind_of("DTMF", "Longtone1"), ToneKind::dtmf);
  // A spelling outside the accepted names, here with a space, gives no kind at all.
  EXPECT_EQ(tone_kind_of("two tone", "Tone1"), std::nullopt);
  // tone_kind_name and tone_kind_of round-trip for all six kinds, so the written names are ones
  // the loader accepts.
  for (ToneKind kind : {ToneKind::two_tone, ToneKind::long_tone, ToneKind::hilow, ToneKind::pulsed,
                        ToneKind::selcall, ToneKind::dtmf})
    EXPECT_EQ(tone_kind_of(tone_kind_name(kind), "Tone1"), kind);
}

// The block detector hears its pages with sets of the other kinds in force
// exactly as without them, whatever sounds.
class BlockDetectorBesideOtherKinds : public ::testing::Test {
 protected:
  // The blocks at which the detector matches, by set name, for `samples`.
  std::vector<std::pair<std::string, size_t>> matches(const std::string& tones,
                                                      const test::Samples& samples,
                                                      bool restore_all = false) {
    // Each call builds its own temporary directory, fake clock and station parts, so runs share no
    // state and their results can be compared.
    test::TempDir dir;
    test::FakeClock clock;
    test::StationParts station{dir.path(), clock};
    // The same fixed audio threshold in every run keeps the level each block is judged against the
    // same.
    station.settings.update([](Config& c) { c.audio_threshold = Number(1000LL); });
    const BuiltTones built = load(tones);
    // A refused set would drop out of the tables and make the comparison between runs meaningless.
    EXPECT_EQ(built.refused, std::vector<std::string>{});
    // The detector reads its patterns from the station's registry, so the tables are published
    // before the detector is built.
    station.tones.publish(built.tables);
    if (restore_all) {
      // Taken out and put back, as the alert worker does after an alert.
      for (const auto& set : built.tables->sets()) {
        // Each set is suppressed and then restored. Afterwards every active pattern must act
        // exactly as a freshly published one.
        station.tones.suppress(set.name);
        station.tones.restore(set.name);
      }
    }
    ToneDetector detector{station.detector_context()};
    std::vector<std::pair<std::string, size_t>> found;
    // `block` is captured by reference, so each match records the index of the block being
    // analysed at that moment.
    size_t block = 0;
    detector.on_match = [&](const std::string& name) { found.push_back({name, block}); };
    // Only whole blocks are analysed; any samples left over at the end, short of a block, are
    // skipped.
    for (size_t at = 0; at + test::kBlock <= samples.size(); at += test::kBlock, ++block) {
      std::span<const int16_t> b(samples.data() + at, test::kBlock);
      // Each block's level is computed and passed in beside its samples.
      detector.analyse(b, block_level(b));
    }
    return found;
  }
  test::CapturedLog log;
};

// The results are compared as pairs of set name and block index, so equal results mean the same
// matches at the same blocks.
TEST_F(BlockDetectorBesideOtherKinds, FindsTheTwoTonePageAsWithoutThem) {
  const std::string two_tone = "[Tone1]\nDescription = Engine 1\nAtone = 1000\nBtone = 1500\n\n";
  // The hilow and pulsed sets reuse the page's 1000 and 1500 Hz. The page must still match only as
  // a two-tone sequence while those sets are loaded.
  const std::string others = R"([Tone2]
type = selcall
Description = Selcall
selcall_standard = ZVEI1
selcall = 12345

[Tone3]
type = hilow
Description = Warble
Hitone = 1000
Lowtone = 1500
hilow_seconds = 2

[Tone4]
type = pulsed
Description = Pulses
Pulsetone = 1500
pulse_on = 0.6
pulse_off = 0.6
pulse_count = 3

[Tone5]
type = dtmf
Description = Keys
dtmf = 1
)";
  // The page, then each of the other kinds' signals, then the page again.
  const test::Samples audio = test::concat(
      {test::silence_blocks(3), test::sine_blocks(1000, 4), test::sine_blocks(1500, 4),
       test::silence(1), test::selcall_call(SelcallStandard::zvei1, "12345"), test::silence(1),
       test::hilow(1000, 1500, 0.25, 3), test::silence(1), test::pulsed(1500, 0.6, 0.6, 3),
       test::dtmf("1", 2, 1), test::sine_blocks(1000, 4), test::sine_blocks(1500, 4),
       test::silence_blocks(3)});
  // The reference run has Tone1 alone: one match for each of the two pages in the audio.
  const auto alone = matches(two_tone, audio);
  ASSERT_EQ(alone.size(), 2u);
  EXPECT_EQ(alone[0].first, "Tone1");
  // Before and after the other sets in the file; and after every set was
  // suppressed and restored.
  EXPECT_EQ(matches(two_tone + others, audio), alone);
  // The same sets with the two-tone set last in the file, so its index moves from 0 to 4.
  EXPECT_EQ(matches(others + "\n" + two_tone, audio), alone);
  EXPECT_EQ(matches(two_tone + others, audio, /*restore_all=*/true), alone);
}

}  // namespace
}  // namespace halvik
