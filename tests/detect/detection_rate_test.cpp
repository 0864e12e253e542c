// How many pages the detector recognises as a receiver hears them: pages of
// several tone sets over a sweep of channel noise and of transmitter
// frequency error, with speech between them. A change to the detector that
// loses pages, or that recognises pages nobody sent, fails here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "audio/audio_format.h"
#include "detect/tone_detector.h"
#include "support/fake_clock.h"
#include "support/station_parts.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"
#include "support/tone_sets.h"

namespace halvik {
namespace {

using test::Samples;

constexpr int kPagesPerCondition = 20;
constexpr double kToneAmplitude = 8000;  // peak; the RMS is this / sqrt(2)

// A paging plan as a county has it: two-tone pages with and without a gap,
// a short two-tone page and a long tone.
std::vector<ToneSet> paging_plan() {
  return {test::two_tone("Tone1", 853.2, 1, 0, 960, 3),
          test::two_tone("Tone2", 1153.4, 1, 0, 1062.9, 3),
          test::two_tone("Tone3", 600.9, 1, 0.4, 1530, 3),
          test::two_tone("Tone4", 2020, 0.6, 0, 1760, 1.5), test::long_tone("Longtone1", 1275, 4)};
}

// The tones of one page of `set`, sent by a transmitter whose frequencies are
// off by `error` (0.01 = 1 % high).
Samples page(const ToneSet& set, double error, double phase) {
  if (set.long_tone)
    return test::sine(set.longtone * (1 + error), set.longtonelength, kToneAmplitude, phase);
  return test::concat(
      {test::sine(set.atone * (1 + error), set.atonelength, kToneAmplitude, phase),
       test::silence(set.gaplength),
       test::sine(set.btone * (1 + error), set.btonelength, kToneAmplitude, phase)});
}

struct Outcome {
  int recognised = 0;  // pages recognised as the tone set that was sent
  int false_matches =
      0;  // matches of a tone set where none of it was sent (a neighbour's page, speech)
};

// Sends kPagesPerCondition pages, the tone sets in turn, each after some
// speech and followed by a neighbour's page that must not be recognised,
// over a channel with white noise `snr_db` below the tones.
Outcome run_condition(double snr_db, double error, unsigned seed) {
  test::TempDir dir;
  test::FakeClock clock;
  test::StationParts station(dir.path(), clock);
  station.settings.update([](Config& c) {
    c.audio_threshold = Number(1000LL);
    c.tone_offset = 0;
  });
  const std::vector<ToneSet> sets = paging_plan();
  station.tones.publish(ToneTables::build(sets));

  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(0, 1);
  struct Sent {
    std::string name;
    size_t from, to;  // samples of the tones, and of the time after them a match may take
  };
  std::vector<Sent> sent;
  Samples signal;
  for (int i = 0; i < kPagesPerCondition; ++i) {
    const ToneSet& set = sets[static_cast<size_t>(i) % sets.size()];
    // Speech of 2 to 5 s, then a pause that puts the page anywhere in a block.
    const Samples speech =
        test::voice(2 + 3 * uniform(random), seed * 100 + static_cast<unsigned>(i));
    signal.insert(signal.end(), speech.begin(), speech.end());
    const Samples pause = test::silence(0.3 + 0.5 * uniform(random));
    signal.insert(signal.end(), pause.begin(), pause.end());
    const Samples tones = page(set, error, 2 * M_PI * uniform(random));
    const size_t from = signal.size();
    signal.insert(signal.end(), tones.begin(), tones.end());
    sent.push_back({set.name, from, signal.size() + 2 * kBlockSamples});
    // Then, after more speech, a neighbour's page: the same tone set 5 % higher,
    // well outside the tolerance, which no tone set may take for its own.
    const Samples more = test::concat(
        {test::voice(2 + 3 * uniform(random), seed * 100 + 50 + static_cast<unsigned>(i)),
         test::silence(0.3 + 0.5 * uniform(random))});
    signal.insert(signal.end(), more.begin(), more.end());
    const Samples neighbour = page(set, (1 + error) * 1.05 - 1, 2 * M_PI * uniform(random));
    signal.insert(signal.end(), neighbour.begin(), neighbour.end());
  }
  const Samples tail = test::silence(2);
  signal.insert(signal.end(), tail.begin(), tail.end());

  const double noise_rms = kToneAmplitude / std::sqrt(2.0) / std::pow(10, snr_db / 20);
  signal =
      test::mix(signal, test::gaussian_noise(double(signal.size()) / kSampleRate, noise_rms, seed));

  ToneDetector detector({station.settings, station.tones, station.clock, station.freq},
                        {.print_block_lines = false, .print_found_lines = false});
  std::vector<bool> recognised(sent.size(), false);
  Outcome outcome;
  size_t block_end = 0;
  detector.on_match = [&](const std::string& name) {
    for (size_t i = 0; i < sent.size(); ++i) {
      if (sent[i].name == name && block_end > sent[i].from && block_end <= sent[i].to) {
        recognised[i] = true;
        return;
      }
    }
    ++outcome.false_matches;
  };
  for (size_t at = 0; at + kBlockSamples <= signal.size(); at += kBlockSamples) {
    const std::span<const int16_t> block(signal.data() + at, kBlockSamples);
    block_end = at + kBlockSamples;
    detector.analyse(block, block_level(block));
  }
  for (bool r : recognised) outcome.recognised += r ? 1 : 0;
  return outcome;
}

struct Condition {
  double snr_db;
  double error;
  int min_recognised;  // of kPagesPerCondition
};

// Measured with the detector as it is (recognised of 20, no false match
// anywhere, neither on speech nor on the neighbours' pages): every page down
// to -13 dB within 1 % (the bound asks it down to -10 dB); at -16 dB 17, 18,
// 18 and at -20 dB 10, 9, 7 for 0, +1 %, -1 % (19, 20, 19 and 14, 13, 8 with
// other speech and phases). A transmitter 2 % off lies at the edge of the
// default 2 % tolerance: +2 % gives 4 of 20 at 10 dB and 1 at -10 dB, -2 %
// none. The bounds leave room below the measured figures.
TEST(DetectionRate, PagesAreRecognisedOverNoiseAndFrequencyError) {
  // clang-format off
  const Condition conditions[] = {
      {10, 0, 20},  {10, 0.01, 20},  {10, -0.01, 20},  {10, 0.02, 2},  {10, -0.02, 0},
      {-10, 0, 20}, {-10, 0.01, 20}, {-10, -0.01, 20}, {-10, 0.02, 0}, {-10, -0.02, 0},
      {-16, 0, 15}, {-16, 0.01, 15}, {-16, -0.01, 15},
      {-20, 0, 6},  {-20, 0.01, 5},  {-20, -0.01, 4},
  };
  // clang-format on

  std::string table = "SNR dB  error   recognised  false\n";
  for (const Condition& c : conditions) {
    const Outcome o = run_condition(c.snr_db, c.error, 17);
    char line[96];
    std::snprintf(line, sizeof line, "%6.0f  %+5.0f%%  %5d/%-5d  %5d\n", c.snr_db, c.error * 100,
                  o.recognised, kPagesPerCondition, o.false_matches);
    table += line;
    SCOPED_TRACE(line);
    EXPECT_GE(o.recognised, c.min_recognised);
    EXPECT_EQ(o.false_matches, 0);
  }
  std::printf("%s", table.c_str());
}

}  // namespace
}  // namespace halvik
