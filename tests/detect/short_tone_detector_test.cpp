// The short-tone detector: hi-low, pulsed, five-tone selective-call and DTMF
// pages as a receiver hears them, over noise and among decoys that must not
// page anybody, and beside the block detector on the same audio.
#include "detect/short_tone_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_decode.h"
#include "audio/audio_format.h"
#include "base/process.h"
#include "detect/tone_detector.h"
#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/station_parts.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"
#include "support/tone_sets.h"

namespace halvik {
namespace {

using test::Samples;

constexpr double kToneAmplitude = 8000;  // peak; the RMS is this / sqrt(2)

ToneSet short_set(std::string name, ToneKind kind) {
  ToneSet s;
  s.name = std::move(name);
  s.description = s.name + " page";
  s.kind = kind;
  return s;
}
ToneSet selcall(std::string name, std::string standard, std::string digits) {
  ToneSet s = short_set(std::move(name), ToneKind::selcall);
  s.selcall_standard = std::move(standard);
  s.selcall = std::move(digits);
  return s;
}
ToneSet dtmf(std::string name, std::string keys) {
  ToneSet s = short_set(std::move(name), ToneKind::dtmf);
  s.dtmf = std::move(keys);
  return s;
}
ToneSet hilow(std::string name, double hi, double low, double period, double seconds) {
  ToneSet s = short_set(std::move(name), ToneKind::hilow);
  s.hitone = hi;
  s.lowtone = low;
  s.hilow_period = period;
  s.hilow_seconds = seconds;
  return s;
}
ToneSet pulsed(std::string name, double hz, double on, double off, long long count) {
  ToneSet s = short_set(std::move(name), ToneKind::pulsed);
  s.pulsetone = hz;
  s.pulse_on = on;
  s.pulse_off = off;
  s.pulse_count = count;
  return s;
}

// A plan with every standard and kind: one set each.
std::vector<ToneSet> short_plan() {
  return {selcall("Zvei1", "ZVEI1", "21335"),    selcall("Zvei2", "ZVEI2", "11111"),
          selcall("Ccir", "CCIR", "12345"),      selcall("Eea", "EEA", "54321"),
          selcall("Eia", "EIA", "90817"),        dtmf("Dtmf", "159#"),
          hilow("Hilow", 1200, 800, 0.25, 2),    pulsed("Pulsed", 1500, 0.25, 0.25, 4),
          hilow("FastHilow", 2000, 1600, 0.1, 1)};
}

SelcallStandard standard(const ToneSet& set) {
  return selcall_standard_named(set.selcall_standard).value();
}

// The tones of one page of `set`.
Samples page(const ToneSet& set) {
  switch (set.kind) {
    case ToneKind::selcall:
      return test::selcall_call(standard(set), set.selcall, {.amplitude = kToneAmplitude});
    case ToneKind::dtmf:
      return test::dtmf(set.dtmf, 0.07, 0.07, kToneAmplitude);
    case ToneKind::hilow:
      return test::hilow(set.hitone, set.lowtone, set.hilow_period, set.hilow_seconds,
                         kToneAmplitude);
    case ToneKind::pulsed:
      return test::pulsed(set.pulsetone, set.pulse_on, set.pulse_off,
                          static_cast<int>(set.pulse_count), kToneAmplitude);
    default:
      return {};
  }
}

// Pages nobody's set may take for its own.
std::vector<std::pair<std::string, Samples>> decoys() {
  const test::SelcallSend send{
      .tone_seconds = 0, .pause_seconds = 0, .frequency_factor = 1, .amplitude = kToneAmplitude};
  return {
      {"a wrong digit", test::selcall_call(SelcallStandard::zvei1, "21336", send)},
      {"four of five digits", test::selcall_call(SelcallStandard::zvei1, "2133", send)},
      {"six digits", test::selcall_call(SelcallStandard::zvei1, "213354", send)},
      {"another standard's call", test::selcall_call(SelcallStandard::ccir, "21335", send)},
      {"an EEA call of CCIR's digits", test::selcall_call(SelcallStandard::eea, "12345", send)},
      {"a CCIR call of EEA's digits", test::selcall_call(SelcallStandard::ccir, "54321", send)},
      {"the call 5 % off tune", test::selcall_call(SelcallStandard::zvei1, "21335",
                                                   {.tone_seconds = 0,
                                                    .pause_seconds = 0,
                                                    .frequency_factor = 1.05,
                                                    .amplitude = kToneAmplitude})},
      {"DTMF keys out of order", test::dtmf("195#", 0.07, 0.07, kToneAmplitude)},
      {"DTMF keys of 20 ms", test::dtmf("159#", 0.02, 0.07, kToneAmplitude)},
      {"the hi-low of another pair", test::hilow(1300, 900, 0.25, 3, kToneAmplitude)},
      {"the hi-low too short", test::hilow(1200, 800, 0.25, 1.2, kToneAmplitude)},
      {"the hi-low at twice the period", test::hilow(1200, 800, 0.5, 3, kToneAmplitude)},
      {"pulses of the wrong cadence", test::pulsed(1500, 0.5, 0.5, 6, kToneAmplitude)},
      // A warble whose one tone is the pulse tone, at the pulses' cadence.
      {"a hi-low of the pulse tone", test::hilow(1500, 1100, 0.25, 3, kToneAmplitude)},
      {"a hi-low 1 % off the pulse tone", test::hilow(1515, 1100, 0.25, 3, kToneAmplitude)},
      {"too few pulses", test::pulsed(1500, 0.25, 0.25, 3, kToneAmplitude)},
      {"a held tone", test::sine(1500, 3, kToneAmplitude)},
      {"speech", test::voice(6, 3)},
  };
}

struct Match {
  std::string name;
  size_t at;  // the end of the block that matched, in samples
};

// Runs the detector over `signal` with `sets` in force.
std::vector<Match> detect(const std::vector<ToneSet>& sets, const Samples& signal) {
  test::TempDir dir;
  test::FakeClock clock;
  test::StationParts station(dir.path(), clock);
  station.tones.publish(ToneTables::build(sets));
  ShortToneDetector detector(station.detector_context(), {.print_found_lines = false});
  std::vector<Match> matches;
  size_t block_end = 0;
  detector.on_match = [&](const std::string& name) { matches.push_back({name, block_end}); };
  for (size_t at = 0; at + kBlockSamples <= signal.size(); at += kBlockSamples) {
    block_end = at + kBlockSamples;
    detector.analyse(std::span<const int16_t>(signal.data() + at, kBlockSamples));
  }
  return matches;
}

std::string names(const std::vector<Match>& matches) {
  std::string out;
  for (const Match& m : matches) out += (out.empty() ? "" : ", ") + m.name;
  return out;
}

TEST(ShortToneDetector, EveryKindPagesOnceWhenSentClean) {
  const auto sets = short_plan();
  for (const ToneSet& set : sets) {
    SCOPED_TRACE(set.name);
    // Twice, a few seconds apart: two pages.
    const Samples one = test::concat({test::silence(0.3), page(set), test::silence(3)});
    const auto matches = detect(sets, test::concat({one, one}));
    ASSERT_EQ(matches.size(), 2u) << names(matches);
    EXPECT_EQ(matches[0].name, set.name);
    EXPECT_EQ(matches[1].name, set.name);
    EXPECT_LE(matches[0].at, one.size());
  }
}

TEST(ShortToneDetector, DecoysPageNobody) {
  const auto sets = short_plan();
  for (const auto& [what, signal] : decoys()) {
    SCOPED_TRACE(what);
    const auto matches = detect(sets, test::concat({test::silence(0.3), signal, test::silence(3)}));
    EXPECT_TRUE(matches.empty()) << names(matches);
  }
}

TEST(ShortToneDetector, ACallSentAgainAtOnceIsOnePage) {
  const ToneSet set = selcall("Zvei1", "ZVEI1", "21335");
  const Samples call = test::selcall_call(SelcallStandard::zvei1, "21335",
                                          {.tone_seconds = 0,
                                           .pause_seconds = 0.3,
                                           .frequency_factor = 1,
                                           .amplitude = kToneAmplitude});
  const auto matches = detect({set}, test::concat({call, call, call, test::silence(2)}));
  EXPECT_EQ(matches.size(), 1u) << names(matches);
}

TEST(ShortToneDetector, TransmittersOffLengthAndTuneWithinTolerance) {
  const ToneSet set = selcall("Zvei1", "ZVEI1", "21335");
  struct Case {
    double tone_seconds, factor;
    bool heard;
  };
  const Case cases[] = {{0.05, 1, true},     {0.1, 1, true},   {0.07, 1.015, true},
                        {0.07, 0.985, true}, {0.03, 1, false}, {0.07, 1.03, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tone_seconds) + " s, x" + std::to_string(c.factor));
    const Samples call = test::selcall_call(SelcallStandard::zvei1, "21335",
                                            {.tone_seconds = c.tone_seconds,
                                             .pause_seconds = 1,
                                             .frequency_factor = c.factor,
                                             .amplitude = kToneAmplitude});
    EXPECT_EQ(detect({set}, call).size(), c.heard ? 1u : 0u);
  }
}

TEST(ShortToneDetector, DtmfKeysOf40MillisecondsAreHeard) {
  const Samples keys = test::dtmf("159#", 0.04, 0.04, kToneAmplitude);
  const auto matches =
      detect({dtmf("Dtmf", "159#")}, test::concat({test::silence(0.2), keys, test::silence(1)}));
  EXPECT_EQ(matches.size(), 1u);
}

// Hi-low and pulsed pages made by sox, not by the tests' own generator: its
// oscillators, its phase at each tone change (sox restarts each tone at zero
// phase, so a warble jumps where the generator's is continuous) and its
// white noise. The cadences are the common ones: a 1200/800 Hz warble of
// 250 ms tones, a fast 2000/1600 Hz warble of 100 ms tones, 1500 Hz pulses
// of 250 ms on and off, and 1000 Hz pulses of 500 ms.
TEST(ShortToneDetector, HiLowAndPulsedPagesMadeBySoxAreHeard) {
  test::TempDir dir;
  auto sox = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "sox");
    ASSERT_EQ(system_processes().run_and_wait(args), 0) << "sox " << args.back();
  };
  auto tone = [&](const std::string& name, double seconds, double hz) {
    sox({"-n", "-r", "11025", "-b", "16", "-c", "1", (dir / name).string(), "synth",
         std::to_string(seconds), "sine", std::to_string(hz), "vol", "0.25"});
  };
  // Two tones one after the other, the pair `repeats` more times.
  auto alternate = [&](const std::string& a, const std::string& b, const std::string& out,
                       int repeats) {
    sox({(dir / a).string(), (dir / b).string(), (dir / out).string(), "repeat",
         std::to_string(repeats)});
  };
  tone("hi.wav", 0.25, 1200);
  tone("lo.wav", 0.25, 800);
  alternate("hi.wav", "lo.wav", "warble.wav", 5);  // 3 s
  tone("fast_hi.wav", 0.1, 2000);
  tone("fast_lo.wav", 0.1, 1600);
  alternate("fast_hi.wav", "fast_lo.wav", "fast_warble.wav", 7);  // 1.6 s
  sox({"-n", "-r", "11025", "-b", "16", "-c", "1", (dir / "pulses.wav").string(), "synth", "0.25",
       "sine", "1500", "vol", "0.25", "pad", "0", "0.25", "repeat", "4"});  // 5 pulses
  sox({"-n", "-r", "11025", "-b", "16", "-c", "1", (dir / "slow_pulses.wav").string(), "synth",
       "0.5", "sine", "1000", "vol", "0.25", "pad", "0", "0.5", "repeat", "3"});  // 4 pulses
  sox({"-n", "-r", "11025", "-b", "16", "-c", "1", (dir / "noise.wav").string(), "synth", "60",
       "whitenoise", "vol", "0.02"});

  const std::vector<ToneSet> sets = {
      hilow("Warble", 1200, 800, 0.25, 2), hilow("FastWarble", 2000, 1600, 0.1, 1),
      pulsed("Pulses", 1500, 0.25, 0.25, 4), pulsed("SlowPulses", 1000, 0.5, 0.5, 3)};
  const struct {
    const char* file;
    const char* heard;  // the set that pages, empty for none
  } cases[] = {{"warble.wav", "Warble"}, {"fast_warble.wav", "FastWarble"},
               {"pulses.wav", "Pulses"}, {"slow_pulses.wav", "SlowPulses"},
               {"hi.wav", ""},           {"fast_lo.wav", ""}};
  const Samples noise = decode_audio_file(dir / "noise.wav", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Samples made = decode_audio_file(dir / c.file, 1);
    Samples signal = test::concat({test::silence(0.5), made, test::voice(3, 5), test::silence(2)});
    for (size_t i = 0; i < signal.size() && i < noise.size(); ++i)
      signal[i] = static_cast<int16_t>(std::clamp(signal[i] + noise[i], -32768, 32767));
    const auto matches = detect(sets, signal);
    if (*c.heard) {
      ASSERT_EQ(matches.size(), 1u) << names(matches);
      EXPECT_EQ(matches[0].name, c.heard);
    } else {
      EXPECT_TRUE(matches.empty()) << names(matches);
    }
  }
}

// A receiver that listens for some sets only, a set taken out of detection,
// and the found line.
TEST(ShortToneDetector, ListensOnlyForItsSetsAndTakesOutOnMatch) {
  test::TempDir dir;
  test::FakeClock clock;
  test::StationParts station(dir.path(), clock);
  station.tones.publish(ToneTables::build(short_plan()));
  DetectorContext context = station.detector_context();
  context.tone_sets = {"Ccir"};
  ShortToneDetector detector(context, {.print_found_lines = true, .take_out_on_match = true});
  std::vector<std::string> matched;
  detector.on_match = [&](const std::string& name) { matched.push_back(name); };
  test::CapturedLog log;
  const Samples signal =
      test::concat({page(short_plan()[0]), test::silence(2), page(short_plan()[2]),
                    test::silence(2), page(short_plan()[2]), test::silence(2)});
  for (size_t at = 0; at + kBlockSamples <= signal.size(); at += kBlockSamples)
    detector.analyse(std::span<const int16_t>(signal.data() + at, kBlockSamples));
  EXPECT_EQ(matched, std::vector<std::string>{"Ccir"});
  EXPECT_TRUE(
      station.tones.current()->suppressed(station.tones.current()->index_of("Ccir").value()));
  EXPECT_NE(log.text().find("Ccir page Tone Set Found"), std::string::npos);
  EXPECT_THROW(detector.analyse(std::span<const int16_t>(signal.data(), 100)),
               std::invalid_argument);
}

// A reload in the middle of a call: a set the new tables hold unchanged
// keeps hearing it, though the bank's frequencies change with the new sets.
TEST(ShortToneDetector, ACallGoesOnAcrossAReload) {
  test::TempDir dir;
  test::FakeClock clock;
  test::StationParts station(dir.path(), clock);
  const ToneSet call = selcall("Zvei1", "ZVEI1", "21335");
  station.tones.publish(ToneTables::build({call}));
  ShortToneDetector detector(station.detector_context(), {.print_found_lines = false});
  std::vector<std::string> matched;
  detector.on_match = [&](const std::string& name) { matched.push_back(name); };
  const Samples signal = test::concat({test::silence(0.5), page(call), test::silence(1)});
  const size_t reload_block = (test::silence(0.5).size() + kBlockSamples) / kBlockSamples;
  std::vector<double> before;
  for (size_t block = 0; (block + 1) * kBlockSamples <= signal.size(); ++block) {
    if (block == reload_block) {
      before = detector.frequencies();
      station.tones.publish(ToneTables::build({dtmf("Dtmf", "1"), call}));
    }
    detector.analyse(
        std::span<const int16_t>(signal.data() + block * kBlockSamples, kBlockSamples));
  }
  EXPECT_EQ(before.size(), 16u);                  // ZVEI1's
  EXPECT_EQ(detector.frequencies().size(), 24u);  // and DTMF's
  EXPECT_EQ(matched, std::vector<std::string>{"Zvei1"});
}

// One file, a two-tone page and a selective call: each detector hears its own.
TEST(ShortToneDetector, HeardBesideTheBlockDetector) {
  test::TempDir dir;
  test::FakeClock clock;
  test::StationParts station(dir.path(), clock);
  station.settings.update([](Config& c) {
    c.audio_threshold = Number(1000LL);
    c.tone_offset = 0;
  });
  const ToneSet two = test::two_tone("Tone1", 853.2, 1, 0, 960, 3);
  const ToneSet call = selcall("Sel1", "ZVEI1", "21335");
  station.tones.publish(ToneTables::build({two, call}));
  ToneDetector blocks(station.detector_context(),
                      {.print_block_lines = false, .print_found_lines = false});
  ShortToneDetector shorts(station.detector_context(), {.print_found_lines = false});
  std::vector<std::string> block_matches, short_matches;
  blocks.on_match = [&](const std::string& name) { block_matches.push_back(name); };
  shorts.on_match = [&](const std::string& name) { short_matches.push_back(name); };
  const Samples signal = test::mix(
      test::concat({test::voice(2), test::sine(853.2, 1, kToneAmplitude),
                    test::sine(960, 3, kToneAmplitude), test::voice(3), test::silence(0.5),
                    test::selcall_call(SelcallStandard::zvei1, "21335",
                                       {.tone_seconds = 0,
                                        .pause_seconds = 0,
                                        .frequency_factor = 1,
                                        .amplitude = kToneAmplitude}),
                    test::voice(3)}),
      test::gaussian_noise(15, 600, 5));
  for (size_t at = 0; at + kBlockSamples <= signal.size(); at += kBlockSamples) {
    const std::span<const int16_t> block(signal.data() + at, kBlockSamples);
    blocks.analyse(block, block_level(block));
    shorts.analyse(block);
  }
  EXPECT_EQ(block_matches, std::vector<std::string>{"Tone1"});
  EXPECT_EQ(short_matches, std::vector<std::string>{"Sel1"});
}

// ------------------------------------------------------------- over noise

struct Outcome {
  int recognised = 0;
  int false_matches = 0;
};

constexpr int kRounds = 3;  // pages of each set per condition

// Every set's page kRounds times in turn, each after speech and followed by
// a decoy, over white noise `snr_db` below the tones (NaN: no noise).
Outcome run_condition(double snr_db, unsigned seed) {
  const auto sets = short_plan();
  const auto fakes = decoys();
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(0, 1);
  struct Sent {
    std::string name;
    size_t from, to;
  };
  std::vector<Sent> sent;
  Samples signal;
  auto append = [&](const Samples& s) { signal.insert(signal.end(), s.begin(), s.end()); };
  size_t decoy = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const ToneSet& set : sets) {
      append(test::voice(1 + 2 * uniform(random), seed * 100 + unsigned(sent.size())));
      append(test::silence(0.3 + 0.5 * uniform(random)));
      const size_t from = signal.size();
      append(page(set));
      // A call ends two tone lengths after its last tone, in the block after.
      sent.push_back({set.name, from, signal.size() + 3 * kBlockSamples});
      append(test::silence(1.2 + 0.5 * uniform(random)));
      append(fakes[decoy++ % fakes.size()].second);
      append(test::silence(1.2));
    }
  }
  append(test::silence(2));
  if (!std::isnan(snr_db)) {
    const double noise_rms = kToneAmplitude / std::sqrt(2.0) / std::pow(10, snr_db / 20);
    signal = test::mix(signal,
                       test::gaussian_noise(double(signal.size()) / kSampleRate, noise_rms, seed));
  }
  std::vector<bool> recognised(sent.size(), false);
  Outcome outcome;
  for (const Match& m : detect(sets, signal)) {
    bool ok = false;
    for (size_t i = 0; i < sent.size() && !ok; ++i) {
      if (sent[i].name == m.name && m.at > sent[i].from && m.at <= sent[i].to && !recognised[i])
        ok = recognised[i] = true;
    }
    if (!ok) ++outcome.false_matches;
  }
  for (bool r : recognised) outcome.recognised += r ? 1 : 0;
  for (size_t i = 0; i < sent.size(); ++i)
    if (!recognised[i]) std::printf("missed %s\n", sent[i].name.c_str());
  return outcome;
}

// Measured with the detector as it is (recognised of 27, no false match on
// speech or decoys anywhere): every page clean and at 10 dB; at 0 dB 27, 26,
// 27, at -3 dB 26, 25, 26 and at -6 dB 24, 23, 24 with seeds 11, 12, 13.
// DTMF loses first (its two tones share the peak, each 6 dB under a single
// tone), then the 33 ms tones of EIA. The bounds leave room below the
// measured figures.
TEST(ShortToneDetectionRate, PagesAreRecognisedOverNoise) {
  struct Condition {
    double snr_db;
    int min_recognised;
  };
  const int pages = kRounds * static_cast<int>(short_plan().size());
  const Condition conditions[] = {
      {std::nan(""), pages}, {10, pages}, {0, pages - 2}, {-3, pages - 4}, {-6, pages - 8}};
  std::string table = "SNR dB  recognised  false\n";
  for (const Condition& c : conditions) {
    const Outcome o = run_condition(c.snr_db, 11);
    char line[96];
    std::snprintf(line, sizeof line, "%6.0f  %5d/%-5d  %5d\n", c.snr_db, o.recognised, pages,
                  o.false_matches);
    table += line;
    SCOPED_TRACE(line);
    EXPECT_GE(o.recognised, c.min_recognised);
    EXPECT_EQ(o.false_matches, 0);
  }
  std::printf("%s", table.c_str());
}

}  // namespace
}  // namespace halvik
