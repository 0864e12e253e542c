/*
 * Checks short-tone discovery on synthetic recordings. Each test builds hilow, pulsed,
 * selective-call, DTMF or two-tone pages, usually after a second of silence and followed by voice,
 * all under hiss. The recording is written as page.wav in a temporary directory and passed to
 * discover_tones or run_discover, and the findings, tone sets and printed table are checked. The
 * fixture can then write the discovered sets as tones.cfg and run run_analyze on the same file, so
 * most tests also check that the station recognises exactly what discovery wrote. Every helper
 * overwrites the same page.wav and tones.cfg.
 */
#include "detect/short_tone_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "audio/audio_format.h"
#include "detect/analyze.h"
#include "detect/discovery_report.h"
#include "detect/tone_discovery.h"
#include "detect/tone_loader.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"

namespace halvik {
namespace {

using test::Samples;

// The sound with light noise over all of it (the receiver's hiss).
Samples with_hiss(const Samples& s, unsigned seed = 5) {
  // The noise length in seconds is the sample count divided by kSampleRate, so the hiss spans
  // exactly the sound it is mixed into. The fixed seed keeps every run identical.
  return test::mix(s, test::gaussian_noise(double(s.size()) / kSampleRate, 300, seed));
}

// A page, then the voice message, as a channel carries them.
Samples page_then_voice(const Samples& page, unsigned seed = 7) {
  // The leading second of silence puts the page's first tone at 1 s, which the kind test checks
  // with a 0.03 s margin.
  return with_hiss(test::concat({test::silence(1), page, test::voice(4, seed), test::silence(1)}));
}

std::string config_text() {
  return "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\naudio_threshold = 1000\n"
         "input_device_index = 0\noutput_device_index = 0\n";
}

class ShortToneDiscovery : public ::testing::Test {
 protected:
  // The config is written before any test body runs, so run_discover and run_analyze, both given
  // dir.path(), find a config.cfg from the start.
  ShortToneDiscovery() { dir.write("config.cfg", config_text()); }

  Discovery discover(const Samples& samples) {
    test::write_wav(dir / "page.wav", samples);
    // This uses a default Config, not the settings in config.cfg; the offset test builds its own
    // Config instead.
    return discover_tones(dir / "page.wav", Config{});
  }
  // --discover of the recording writing tones.cfg, then --analyze of it: the
  // tone sets recognised.
  std::vector<std::string> round_trip(const Samples& samples) {
    test::write_wav(dir / "page.wav", samples);
    std::ostringstream out, err;
    DiscoverOptions options;
    options.write_tones = dir / "tones.cfg";
    options.force = true;
    EXPECT_EQ(run_discover(dir.path(), dir / "page.wav", options, out, err), 0) << err.str();
    // The discover output is kept in printed. What round_trip returns comes only from analysing
    // with the freshly written tones.cfg.
    printed = out.str();
    return analyzed();
  }
  // --analyze of the recording with the discovered tone sets as tones.cfg.
  std::vector<std::string> analyzed_with(const Discovery& d) {
    discovered_tones_file(d).write(dir / "tones.cfg");
    return analyzed();
  }
  std::vector<std::string> analyzed() {
    // Clearing first means analyzed_tone_sets sees only the lines from this analysis, not those
    // from an earlier discovery or analysis.
    log.clear();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_analyze(dir.path(), dir / "page.wav", false), 0);
    // Any stderr output during analysis, even a warning, fails the test.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    return log.analyzed_tone_sets();
  }

  test::TempDir dir;
  test::CapturedLog log;
  std::string printed;
};

// The keys go into a map so they can be looked up by name. If a key appears twice, the map keeps
// its first value.
std::map<std::string, std::string> keys_of(const DiscoveredToneSet& set) {
  return {set.keys.begin(), set.keys.end()};
}

// One kind of signal, together with the single finding and tone set that discovery must report for
// it.
struct KindCase {
  std::string name;
  Samples page;
  DiscoveryFinding::Kind kind;
  std::string tone_set;
  double length;                            // from the first tone's start to the last's end
  std::string detail;                       // the table line's last field, but for lengths
  std::map<std::string, std::string> keys;  // expected among the set's keys
  std::map<std::string, double> lengths;    // keys expected within 0.02 s
};

std::vector<KindCase> kind_cases() {
  using Kind = DiscoveryFinding::Kind;
  using test::selcall_call;
  // Worked lengths: pulsed(1350, 0.2, 0.3, 5) sends 5 pulses of 0.2 s with 4 gaps of 0.3 s between
  // them, so 5×0.2 + 4×0.3 = 2.2 s from the first pulse's start to the last one's end. The hilow
  // case runs 3 s in total.
  return {
      {"hilow",
       test::hilow(1100, 800, 0.25, 3),
       Kind::hilow,
       "Tone1",
       3,
       "period",
       {{"type", "hilow"}, {"Hitone", "1100.0"}, {"Lowtone", "800.0"}},
       {{"hilow_period", 0.25}}},
      {"pulsed",
       test::pulsed(1350, 0.2, 0.3, 5),
       Kind::pulsed,
       "Tone1",
       2.2,
       "5 x ",
       {{"type", "pulsed"}, {"Pulsetone", "1350.0"}, {"pulse_count", "4"}},
       {{"pulse_on", 0.2}, {"pulse_off", 0.3}}},
      // The repeat tone stands for the digit before it.
      {"zvei1",
       selcall_call(SelcallStandard::zvei1, "21335"),
       Kind::selcall,
       "Tone1",
       0.35,
       "ZVEI1 21335",
       {{"type", "selcall"}, {"selcall_standard", "ZVEI1"}, {"selcall", "21335"}},
       {}},
      // CCIR and EEA share their frequencies: the tone length tells them apart.
      {"ccir",
       selcall_call(SelcallStandard::ccir, "47120"),
       Kind::selcall,
       "Tone1",
       0.5,
       "CCIR 47120",
       {{"type", "selcall"}, {"selcall_standard", "CCIR"}, {"selcall", "47120"}},
       {}},
      {"eea",
       selcall_call(SelcallStandard::eea, "47120"),
       Kind::selcall,
       "Tone1",
       0.2,
       "EEA 47120",
       {{"type", "selcall"}, {"selcall_standard", "EEA"}, {"selcall", "47120"}},
       {}},
      {"dtmf",
       test::dtmf("4711#"),
       Kind::dtmf,
       "Tone1",
       0.9,
       "4711#",
       {{"type", "dtmf"}, {"dtmf", "4711#"}},
       {}},
  };
}

TEST_F(ShortToneDiscovery, FindsEachKindAndTheStationRecognisesItWithTheWrittenTones) {
  for (const KindCase& c : kind_cases()) {
    SCOPED_TRACE(c.name);
    // The page is wrapped as a channel carries it, so discovery has to separate it from the voice
    // and hiss that follow.
    const Samples recording = page_then_voice(c.page);
    const Discovery d = discover(recording);
    ASSERT_EQ(d.findings.size(), 1u) << discovery_table(d);
    const DiscoveryFinding& f = d.findings[0];
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.tone_set, c.tone_set);
    EXPECT_NEAR(f.tone.start, 1.0, 0.03);
    EXPECT_NEAR(f.tone.length(), c.length, 0.03);
    ASSERT_EQ(d.tone_sets.size(), 1u);
    EXPECT_TRUE(d.tone_sets[0].verified);
    const auto keys = keys_of(d.tone_sets[0]);
    for (const auto& [key, value] : c.keys)
      EXPECT_EQ(keys.count(key) ? keys.at(key) : "", value) << key;
    for (const auto& [key, seconds] : c.lengths) {
      ASSERT_TRUE(keys.count(key)) << key;
      // Length keys are stored as text and parsed here. They must agree with the generated timing
      // to within 0.02 s.
      EXPECT_NEAR(std::stod(keys.at(key)), seconds, 0.02) << key;
    }

    const std::string table = discovery_table(d);
    // The surrounding tabs match the set name only as a whole field of the tab-separated table
    // line.
    EXPECT_NE(table.find("\t" + c.tone_set + "\t"), std::string::npos) << table;
    EXPECT_NE(table.find("\t" + c.detail), std::string::npos) << table;
    // Analysing with the written tones.cfg must recognise this page exactly once, under the same
    // set name.
    EXPECT_EQ(analyzed_with(d), std::vector<std::string>{c.tone_set});
    const ToneSet set = read_tone_set(discovered_tones_file(d), c.tone_set);
    // Reading the set back through the loader checks that the written type key parses to the same
    // kind.
    EXPECT_EQ(tone_kind_name(set.kind), c.keys.at("type"));
  }
}

TEST_F(ShortToneDiscovery, OneToneSetPerDistinctCall) {
  using test::selcall_call;
  const Samples recording = with_hiss(test::concat({
      test::silence(1),
      selcall_call(SelcallStandard::zvei1, "21345"),
      test::voice(3, 7),
      test::silence(1),
      selcall_call(SelcallStandard::zvei1, "67890"),
      test::voice(3, 9),
      test::silence(1),
      selcall_call(SelcallStandard::zvei1, "21345"),
      test::silence(1),
  }));
  // The same call 21345 appears first and last, with a different call in between.
  const Discovery d = discover(recording);
  ASSERT_EQ(d.findings.size(), 3u) << discovery_table(d);
  std::vector<std::string> sets;
  for (const auto& f : d.findings) sets.push_back(f.tone_set);
  // The repeated call reuses Tone1 instead of creating a third set.
  EXPECT_EQ(sets, (std::vector<std::string>{"Tone1", "Tone2", "Tone1"}));
  ASSERT_EQ(d.tone_sets.size(), 2u);
  EXPECT_EQ(keys_of(d.tone_sets[0])["selcall"], "21345");
  EXPECT_EQ(keys_of(d.tone_sets[1])["selcall"], "67890");
  // A tone set's findings are indexes into d.findings, so Tone1 lists the first and third calls.
  EXPECT_EQ(d.tone_sets[0].findings, (std::vector<size_t>{0, 2}));
  for (const auto& set : d.tone_sets) EXPECT_TRUE(set.verified) << set.name;
  EXPECT_EQ(analyzed_with(d), (std::vector<std::string>{"Tone1", "Tone2", "Tone1"}));
}

TEST_F(ShortToneDiscovery, FindsATwoTonePageAndACallInOneRecording) {
  const Samples recording = with_hiss(test::concat({
      test::silence(1),
      test::sine(1000, 1.0),
      test::sine(1500, 3.0),
      test::voice(4, 7),
      test::silence(1.5),
      test::selcall_call(SelcallStandard::zvei1, "21345"),
      test::voice(3, 9),
      test::silence(1),
  }));
  const Discovery d = discover(recording);
  ASSERT_EQ(d.findings.size(), 2u) << discovery_table(d);
  // The call's tones are not also a page or single tones.
  EXPECT_EQ(d.findings[0].kind, DiscoveryFinding::Kind::page);
  EXPECT_EQ(d.findings[0].tone_set, "Tone1");
  EXPECT_EQ(d.findings[1].kind, DiscoveryFinding::Kind::selcall);
  EXPECT_EQ(d.findings[1].tone_set, "Tone2");
  for (const auto& set : d.tone_sets) EXPECT_TRUE(set.verified) << set.name;
  // After the round trip, analysis must hear the page and the call in recording order.
  EXPECT_EQ(round_trip(recording), (std::vector<std::string>{"Tone1", "Tone2"}));

  std::ostringstream out, err;
  DiscoverOptions options;
  options.json = true;
  // With json set, run_discover prints one array element per finding, in the same order as the
  // table.
  ASSERT_EQ(run_discover(dir.path(), dir / "page.wav", options, out, err), 0);
  const auto json = nlohmann::json::parse(out.str());
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[1]["kind"], "selcall");
  EXPECT_EQ(json[1]["standard"], "ZVEI1");
  EXPECT_EQ(json[1]["digits"], "21345");
  EXPECT_EQ(json[1]["tone_set"], "Tone2");
}

TEST_F(ShortToneDiscovery, ACallSentAgainAtOnceIsOnePageToTheStation) {
  test::SelcallSend again;
  again.pause_seconds = 0.3;
  // The 0.3 s pause shapes how the call is repeated. Sending it twice in a row produces two
  // findings that share one tone set.
  const Samples call = test::selcall_call(SelcallStandard::zvei1, "12345", again);
  const Samples recording = page_then_voice(test::concat({call, call}));
  const Discovery d = discover(recording);
  ASSERT_EQ(d.findings.size(), 2u) << discovery_table(d);
  ASSERT_EQ(d.tone_sets.size(), 1u);
  EXPECT_EQ(d.tone_sets[0].findings, (std::vector<size_t>{0, 1}));
  EXPECT_TRUE(d.tone_sets[0].verified);
  // The station reports the doubled call only once.
  EXPECT_EQ(analyzed_with(d), std::vector<std::string>{"Tone1"});
}

TEST_F(ShortToneDiscovery, MeasuresWithTheStationsOffset) {
  // The station's detector scales what it measures by 1 + tone_offset: the
  // written tone is the scaled one, and the set is heard with the offset.
  test::write_wav(dir / "page.wav", page_then_voice(test::pulsed(1000, 0.2, 0.3, 4)));
  for (double offset : {0.0, 0.01, -0.01}) {
    SCOPED_TRACE(offset);
    Config config;
    config.tone_offset = offset;
    // Each offset runs a fresh discovery on the same page.wav, with the offset set in the Config
    // passed in.
    const Discovery d = discover_tones(dir / "page.wav", config);
    ASSERT_EQ(d.tone_sets.size(), 1u) << discovery_table(d);
    // Worked value: with offset 0.01 the written Pulsetone must be within 0.2 Hz of 1000 × 1.01 =
    // 1010.
    EXPECT_NEAR(std::stod(keys_of(d.tone_sets[0])["Pulsetone"]), 1000 * (1 + offset), 0.2);
    EXPECT_TRUE(d.tone_sets[0].verified);
  }
}

TEST_F(ShortToneDiscovery, FindsNothingInSpeechAndNoise) {
  // Several seeds vary the voice and the noise, so an empty result is not due to one lucky signal.
  for (unsigned seed : {3u, 7u, 9u, 13u}) {
    const Samples recording = test::concat({
        with_hiss(test::voice(8, seed), seed),
        test::gaussian_noise(3, 3000, seed),
        test::noise(2, 9000, seed),
    });
    const Discovery d = discover(recording);
    // Speech, hiss and two kinds of loud noise must give no finding at all. On failure the seed
    // and the table are printed.
    EXPECT_TRUE(d.findings.empty()) << seed << "\n" << discovery_table(d);
  }
}

}  // namespace
}  // namespace halvik
