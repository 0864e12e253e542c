/*
 * Checks tone discovery against synthetic recordings of pages (an A tone then a B tone), long and
 * single tones, voice and noise. Recording appends each part to its samples and, for tones and
 * pages, pushes the finding it should yield in the same step, so findings are compared index by
 * index in the order they were built. Tests either call discover_tones directly with a Config, or
 * go through the Discover fixture. The fixture runs run_discover in a temporary directory seeded
 * with config.cfg, keeps its stdout and stderr, and then runs run_analyze with the written
 * tones.cfg to confirm the station names the same tone sets.
 */
#include "detect/tone_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "audio/audio_format.h"
#include "base/process.h"
#include "base/settings_file.h"
#include "detect/analyze.h"
#include "detect/discovery_report.h"
#include "detect/tone_loader.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"

namespace halvik {
namespace {

using test::Samples;

// A finding the test expects: a page has a B tone, a long or single tone not.
struct Expected {
  std::string kind;  // "page", "long", "single"
  // Seconds from the start of the recording, taken from now() before the part is appended, so it
  // is where the A tone (or the only tone) begins.
  double start = 0;
  // For a plain tone the brace initialisation stops at length, leaving gap and the B fields at 0.
  double hz = 0, length = 0;
  double gap = 0, b_hz = 0, b_length = 0;
};

// Builds a recording part by part and notes where each expected finding starts.
class Recording {
 public:
  Recording& silence(double seconds) { return add(test::silence(seconds)); }
  Recording& voice(double seconds, unsigned seed) { return add(test::voice(seconds, seed)); }
  // The expected entry is pushed before any samples are added, so its start is the A tone's first
  // sample; a gap of 0 puts the B tone directly after A.
  Recording& page(double a, double a_length, double gap, double b, double b_length) {
    expected.push_back({"page", now(), a, a_length, gap, b, b_length});
    add(test::sine(a, a_length));
    if (gap > 0) add(test::silence(gap));
    return add(test::sine(b, b_length));
  }
  Recording& add_noise(double seconds, double amplitude) {
    return add(test::noise(seconds, amplitude, 11));
  }
  Recording& tone(double hz, double seconds) {
    // Two seconds or more is expected as a long tone, anything shorter as a single tone: 4.5 s
    // gives "long", 1.0 s gives "single".
    expected.push_back({seconds >= 2 ? "long" : "single", now(), hz, seconds});
    return add(test::sine(hz, seconds));
  }
  // The sound with uniform noise of `amplitude` over all of it.
  Samples with_noise(double amplitude) const {
    // Zero returns the clean samples, so the 0.0 level in the loops tests the signal without
    // noise.
    if (amplitude == 0) return samples;
    // The noise spans the whole recording (sample count over kSampleRate seconds) with the fixed
    // seed 3, so the same amplitude always gives the same noisy sound.
    const Samples n = test::noise(double(samples.size()) / kSampleRate, amplitude, 3);
    Samples out(samples.size());
    // Each sample is summed as int and clamped to the int16 range, so 30000 plus 8000 saturates at
    // 32767 instead of wrapping negative.
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<int16_t>(std::clamp(int(samples[i]) + int(n[i]), -32768, 32767));
    return out;
  }

  Samples samples;
  std::vector<Expected> expected;

 private:
  // Current length in seconds: after silence(1.3) the next part starts at 1.3.
  double now() const { return double(samples.size()) / kSampleRate; }
  Recording& add(const Samples& part) {
    samples.insert(samples.end(), part.begin(), part.end());
    return *this;
  }
};

// Pages with and without gaps and of several lengths, a repeated page, a long
// tone, a lone A tone, swapped and wrong-B decoys of the first page, voice.
Recording channel_recording() {
  Recording r;
  // Tone1: 1006.5/1494.3 Hz, no gap, then voice that must yield nothing.
  r.silence(1.3).page(1006.5, 1.0, 0, 1494.3, 3.0).voice(4, 7).silence(1);
  r.page(688.3, 1.5, 0.4, 2130.7, 0.8).silence(1.5);
  // 4.5 s, so it is expected as "long" and gets a Longtone set.
  r.tone(811, 4.5).silence(1.5);
  r.tone(1006.5, 1.0).silence(2);                    // lone A tone
  r.page(1494.3, 1.0, 0, 1006.5, 3.0).silence(2);    // swapped
  r.page(1006.5, 1.0, 0, 1600.2, 3.0).silence(1.5);  // wrong B tone
  r.voice(5, 9).silence(1);
  r.page(1006.5, 1.0, 0, 1494.3, 3.0).silence(2);  // the first page again
  // A short page with a 0.4 s gap whose B tone is lower than its A tone.
  r.page(1204.2, 0.6, 0.4, 903.7, 0.6).silence(1.7);
  return r;
}

// A minimal config.cfg; the default threshold matches the audio_threshold of 1000 that the direct
// discover_tones calls set.
std::string config_text(int threshold = 1000) {
  return "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\naudio_threshold = " +
         std::to_string(threshold) + "\ninput_device_index = 0\noutput_device_index = 0\n";
}

class Discover : public ::testing::Test {
 protected:
  // Every test starts with a readable config.cfg; some later overwrite or remove it.
  Discover() { dir.write("config.cfg", config_text()); }

  // Runs discovery with the temporary directory as working directory and keeps stdout in printed
  // and stderr in errors; the status is 0 on success and 1 for the failures SilenceAndBadInput
  // provokes.
  int discover(const std::filesystem::path& file, DiscoverOptions options = {}) {
    std::ostringstream out, err;
    const int status = run_discover(dir.path(), file, options, out, err);
    printed = out.str();
    errors = err.str();
    return status;
  }
  // The tone set names that --analyze finds with the tones.cfg of the working directory.
  std::vector<std::string> analyzed(const std::filesystem::path& file) {
    // Cleared so only this run's analyzed tone sets are returned.
    log.clear();
    ::testing::internal::CaptureStderr();
    // stderr is captured so the check below can require that analysis prints nothing there.
    EXPECT_EQ(run_analyze(dir.path(), file, false), 0);
    const std::string analyze_errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(analyze_errors, "");
    return log.analyzed_tone_sets();
  }

  test::TempDir dir;
  test::CapturedLog log;
  std::string printed, errors;
};

// f.kind is turned into a name by its position in kinds, so the enum order page, long, single is
// relied on. Frequencies must be within 0.3 %, for 1006.5 Hz about ±3.0 Hz; times and lengths
// within one block.
void expect_finding(const DiscoveryFinding& f, const Expected& e, const std::string& where) {
  const char* kinds[] = {"page", "long", "single"};
  EXPECT_EQ(kinds[int(f.kind)], e.kind) << where;
  EXPECT_NEAR(f.tone.hz, e.hz, e.hz * 0.003) << where;
  EXPECT_NEAR(f.tone.start, e.start, kBlockSeconds) << where;
  EXPECT_NEAR(f.tone.length(), e.length, kBlockSeconds) << where;
  // Gap and B tone exist only for pages.
  if (e.kind != "page") return;
  EXPECT_NEAR(f.b.hz, e.b_hz, e.b_hz * 0.003) << where;
  EXPECT_NEAR(f.gap(), e.gap, kBlockSeconds) << where;
  EXPECT_NEAR(f.b.length(), e.b_length, kBlockSeconds) << where;
}

TEST_F(Discover, FindsEveryPageAndToneAtEveryNoiseLevel) {
  const Recording r = channel_recording();
  // The same recording at four noise levels, the loudest 16000 against a 16-bit range.
  for (double noise : {0.0, 2000.0, 8000.0, 16000.0}) {
    const std::string where = "noise " + std::to_string(int(noise));
    test::write_wav(dir / "channel.wav", r.with_noise(noise));
    Config config;
    config.audio_threshold = Number(1000LL);
    const Discovery d = discover_tones(dir / "channel.wav", config);
    // The count must match exactly before findings are compared by index; the table is printed to
    // explain a mismatch.
    ASSERT_EQ(d.findings.size(), r.expected.size()) << where << "\n" << discovery_table(d);
    for (size_t i = 0; i < r.expected.size(); ++i)
      expect_finding(d.findings[i], r.expected[i], where + ", finding " + std::to_string(i));

    // The first page and its repeat are one tone set; the decoys are not.
    std::vector<std::string> sets;
    for (const auto& f : d.findings) sets.push_back(f.tone_set);
    // Eight findings: the repeat of the first page reuses Tone1, the swapped and wrong-B decoys
    // get Tone3 and Tone4, and the lone A tone (a single tone) gets no set.
    EXPECT_EQ(sets, (std::vector<std::string>{"Tone1", "Tone2", "Longtone1", "", "Tone3", "Tone4",
                                              "Tone1", "Tone5"}))
        << where;
    // Six sets: Tone1 to Tone5 and Longtone1.
    ASSERT_EQ(d.tone_sets.size(), 6u) << where;
    for (const auto& set : d.tone_sets) EXPECT_TRUE(set.verified) << where << " " << set.name;
  }
}

TEST_F(Discover, MeasuresFrequenciesFinerThanTheBins) {
  // Tones across one bin of the transform (5.38 Hz), each told apart to a
  // few hundredths of a hertz.
  Recording r;
  // Steps of 0.54 Hz from 1000 to 1004.86 Hz, all inside one 5.38 Hz bin, each to be measured
  // within 0.03 Hz.
  for (int step = 0; step < 10; ++step) r.silence(0.5).tone(1000 + 0.54 * step, 1.2);
  r.silence(0.5);
  test::write_wav(dir / "sweep.wav", r.samples);
  Config config;
  config.audio_threshold = Number(1000LL);
  const Discovery d = discover_tones(dir / "sweep.wav", config);
  ASSERT_EQ(d.findings.size(), 10u) << discovery_table(d);
  for (size_t i = 0; i < 10; ++i) EXPECT_NEAR(d.findings[i].tone.hz, r.expected[i].hz, 0.03) << i;
}

TEST_F(Discover, FindsNothingInSpeechAndNoise) {
  Recording r;
  // Eight 8 s voice clips with different seeds, then 20 s of loud noise; none of it may be taken
  // for a tone.
  for (unsigned seed = 1; seed <= 8; ++seed) r.voice(8, seed).silence(0.5);
  r.add_noise(20, 12000);
  test::write_wav(dir / "speech.wav", r.samples);
  Config config;
  config.audio_threshold = Number(1000LL);
  const Discovery d = discover_tones(dir / "speech.wav", config);
  EXPECT_TRUE(d.findings.empty()) << discovery_table(d);
}

TEST_F(Discover, WritesATonesFileWithWhichTheStationRecognisesEveryPage) {
  const Recording r = channel_recording();
  for (double noise : {0.0, 8000.0, 16000.0}) {
    const std::string where = "noise " + std::to_string(int(noise));
    test::write_wav(dir / "channel.wav", r.with_noise(noise));
    // Removed first so each noise level writes its own tones.cfg.
    std::filesystem::remove(dir / "tones.cfg");
    ASSERT_EQ(discover(dir / "channel.wav", {.json = false, .write_tones = dir / "tones.cfg"}), 0)
        << errors;

    // Every page and long tone reported, in order, under the name it was reported with.
    std::vector<std::string> reported;
    std::istringstream lines(printed);
    std::string line;
    std::getline(lines, line);
    // The first printed line is the tab-separated header.
    EXPECT_EQ(line, "start\tkind\ttone_set\thz\tlength\tgap\tb_hz\tb_length");
    while (std::getline(lines, line)) {
      // The tone set is the third column, between the second and third tab; rows with an empty
      // name, such as the lone A tone, are skipped.
      const auto first = line.find('\t'), second = line.find('\t', first + 1),
                 third = line.find('\t', second + 1);
      const std::string name = line.substr(second + 1, third - second - 1);
      if (!name.empty()) reported.push_back(name);
    }
    // Seven named rows: eight findings less the lone A tone.
    EXPECT_EQ(reported.size(), 7u) << printed;
    // Analysis must name the same sets in the same order as the report.
    EXPECT_EQ(analyzed(dir / "channel.wav"), reported) << where << "\n"
                                                       << printed << "\n"
                                                       << dir.read("tones.cfg");
  }
}

TEST_F(Discover, TheWrittenTonesHoldWhereverTheBlocksFall) {
  // The live station's blocks fall anywhere on a page, not where they fell in
  // the recording: the same pages shifted by parts of a block are recognised
  // with the tones.cfg of the unshifted recording.
  const Recording r = channel_recording();
  test::write_wav(dir / "channel.wav", r.with_noise(4000));
  ASSERT_EQ(discover(dir / "channel.wav", {.json = false, .write_tones = dir / "tones.cfg"}), 0)
      << errors;
  const std::vector<std::string> expected = analyzed(dir / "channel.wav");
  ASSERT_EQ(expected.size(), 7u);
  // Shifts of 128, 368, 608 and so on below kBlockSamples, each made by putting that many zero
  // samples before the recording.
  for (size_t shift = 128; shift < kBlockSamples; shift += 240) {
    Samples shifted(shift, 0);
    // Same amplitude and seed as the discovered recording, so the shift is the only difference.
    const Samples noisy = r.with_noise(4000);
    shifted.insert(shifted.end(), noisy.begin(), noisy.end());
    test::write_wav(dir / "shifted.wav", shifted);
    EXPECT_EQ(analyzed(dir / "shifted.wav"), expected) << "shifted by " << shift << "\n"
                                                       << printed << dir.read("tones.cfg");
  }
}

TEST_F(Discover, WritesKeysAsToneLoadingReadsThem) {
  Recording r;
  // Two pages sharing an A tone but with different B tones, then a long tone: three sections.
  r.silence(1).page(1006.5, 1.0, 0, 1494.3, 3.0).silence(1).page(1006.5, 1.0, 0, 1600.2, 3.0);
  r.silence(1).tone(811, 4.5).silence(1);
  test::write_wav(dir / "pages.wav", r.samples);
  ASSERT_EQ(discover(dir / "pages.wav", {.json = false, .write_tones = dir / "tones.cfg"}), 0)
      << errors;

  const SettingsFile file = SettingsFile::read(dir / "tones.cfg");
  ASSERT_EQ(file.sections(), (std::vector<std::string>{"Tone1", "Tone2", "Longtone1"}));
  // The description is built from the Atone and Btone strings as written, so the test checks the
  // format and not the rounding.
  EXPECT_EQ(file.get("Tone1", "Description"), "Unknown page 1 (" + file.get("Tone1", "Atone") +
                                                  "/" + file.get("Tone1", "Btone") + " Hz)");
  EXPECT_EQ(file.get("Longtone1", "Description"),
            "Unknown long tone 1 (" + file.get("Longtone1", "Longtone") + " Hz)");
  const ToneSet page = read_tone_set(file, "Tone1");
  EXPECT_NEAR(page.atone, 1006.5, 0.5);
  EXPECT_NEAR(page.btone, 1494.3, 0.5);
  // Never longer than heard, and shorter by about a block.
  EXPECT_LE(page.atonelength, 1.0);
  EXPECT_GE(page.atonelength, 0.6);
  EXPECT_LE(page.btonelength, 3.0);
  EXPECT_GE(page.btonelength, 2.6);
  // A tolerance that keeps 1494.3 Hz apart from 1600.2 Hz, 7 % away, and
  // still takes every estimate of the page.
  EXPECT_LT(page.tone_tolerance, 0.07 / 2 + 0.001);
  EXPECT_GE(page.tone_tolerance, 0.01);
  const ToneSet long_tone = read_tone_set(file, "Longtone1");
  EXPECT_TRUE(long_tone.long_tone);
  EXPECT_NEAR(long_tone.longtone, 811, 0.5);
  EXPECT_LE(long_tone.longtonelength, 4.5);
  EXPECT_GE(long_tone.longtonelength, 4.0);
}

TEST_F(Discover, WarnsAboutPagesThatCannotBeKeptApart) {
  // A long tone that a page's long B tone also holds: its tone set matches
  // during that page too. It is written all the same (a page recognised
  // twice beats one missed), with a warning.
  Recording r;
  // A 1000 Hz long tone, then a page whose 4 s B tone is also 1000 Hz: Longtone1 is also reported
  // during the page's B tone, giving Longtone1, Tone1, Longtone1.
  r.silence(1).tone(1000, 4.6).silence(2).page(700, 1.0, 0, 1000, 4.0).silence(1.5);
  test::write_wav(dir / "pages.wav", r.samples);
  ASSERT_EQ(discover(dir / "pages.wav", {.json = false, .write_tones = dir / "tones.cfg"}), 0)
      << errors;
  EXPECT_NE(errors.find("Longtone1 could not be kept apart"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("Tone1 could not"), std::string::npos) << errors;
  EXPECT_EQ(analyzed(dir / "pages.wav"),
            (std::vector<std::string>{"Longtone1", "Tone1", "Longtone1"}));
}

TEST_F(Discover, PrintsJsonForScripts) {
  Recording r;
  // A page with a 0.4 s gap and a 0.8 s single tone at 600 Hz.
  r.silence(1).page(1006.5, 1.0, 0.4, 1494.3, 3.0).silence(1).tone(600, 0.8).silence(1);
  test::write_wav(dir / "pages.wav", r.samples);
  ASSERT_EQ(discover(dir / "pages.wav", {.json = true, .write_tones = {}}), 0) << errors;
  const auto json = nlohmann::json::parse(printed);
  ASSERT_EQ(json.size(), 2u) << printed;
  EXPECT_EQ(json[0]["kind"], "page");
  EXPECT_EQ(json[0]["tone_set"], "Tone1");
  EXPECT_NEAR(json[0]["hz"].get<double>(), 1006.5, 1);
  EXPECT_NEAR(json[0]["b_hz"].get<double>(), 1494.3, 1);
  EXPECT_NEAR(json[0]["gap"].get<double>(), 0.4, kBlockSeconds);
  EXPECT_NEAR(json[0]["start"].get<double>(), 1, kBlockSeconds);
  EXPECT_EQ(json[1]["kind"], "single");
  // A single tone has no tone set, so its JSON object has no tone_set key.
  EXPECT_FALSE(json[1].contains("tone_set"));
  EXPECT_NEAR(json[1]["length"].get<double>(), 0.8, kBlockSeconds);
}

TEST_F(Discover, ReadsRecordingsAtOtherRatesThroughFfmpeg) {
  Recording r;
  r.silence(1).page(688.3, 1.5, 0.4, 2130.7, 0.8).silence(1).page(1006.5, 1, 0, 1494.3, 3);
  r.silence(1);
  test::write_wav(dir / "page.wav", r.samples);
  for (const char* name : {"page16k.wav", "page8k.flac"}) {
    // 16000 Hz for page16k.wav, 8000 Hz for page8k.flac; ffmpeg picks the output format from the
    // extension.
    const std::string rate = std::string(name).find("16k") != std::string::npos ? "16000" : "8000";
    ASSERT_EQ(system_processes().run_and_wait({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i",
                                               (dir / "page.wav").string(), "-ar", rate,
                                               (dir / name).string()}),
              0);
    std::filesystem::remove(dir / "tones.cfg");
    ASSERT_EQ(discover(dir / name, {.json = false, .write_tones = dir / "tones.cfg"}), 0) << errors;
    Config config;
    config.audio_threshold = Number(1000LL);
    const Discovery d = discover_tones(dir / name, config);
    ASSERT_EQ(d.findings.size(), 2u) << name << "\n" << discovery_table(d);
    // The expected findings come from the recording made at kSampleRate, so times and frequencies
    // must survive resampling.
    for (size_t i = 0; i < 2; ++i) expect_finding(d.findings[i], r.expected[i], name);
    EXPECT_EQ(analyzed(dir / name), (std::vector<std::string>{"Tone1", "Tone2"})) << name;
  }
}

TEST_F(Discover, UsesTheStationsOffsetAndChannel) {
  // A transmitter 3 % high on the right channel, voice on the left; the
  // station corrects it with tone_offset, and so does the report.
  Recording r;
  // 1030 and 1545 Hz are 1000 and 1500 Hz raised by 3 %.
  r.silence(1).page(1030, 1.0, 0, 1545, 3.0).silence(1);
  // Voice on the left channel, the page on the right.
  test::write_wav(dir / "stereo.wav", test::stereo(test::voice(6.5), r.samples), 2);
  dir.write("config.cfg",
            "[Section1]\nmp3_bitrate = 32k\naudio_threshold = 1000\n"
            "input_device_index = 0\noutput_device_index = 0\ntone_offset = " +
                std::to_string(1 / 1.03 - 1) + "\naudio_channel = right\n");
  Config config;
  config.audio_threshold = Number(1000LL);
  // The direct call is given the same offset and channel as the written config.cfg.
  config.tone_offset = 1 / 1.03 - 1;
  config.audio_channel = "right";
  const Discovery d = discover_tones(dir / "stereo.wav", config);
  ASSERT_EQ(d.findings.size(), 1u) << discovery_table(d);
  EXPECT_NEAR(d.findings[0].tone.hz, 1000, 3);
  EXPECT_NEAR(d.findings[0].b.hz, 1500, 4.5);
  ASSERT_EQ(discover(dir / "stereo.wav", {.json = false, .write_tones = dir / "tones.cfg"}), 0)
      << errors;
  EXPECT_EQ(analyzed(dir / "stereo.wav"), std::vector<std::string>{"Tone1"});
}

TEST_F(Discover, ReportsTheChannelAskedFor) {
  // A page on the left, a long tone on the right; config.cfg says right.
  Recording left, right;
  left.silence(1).page(1006.5, 1.0, 0, 1494.3, 3.0).silence(1);
  right.silence(1.5).tone(811, 4.5).silence(1);
  test::write_wav(dir / "stereo.wav", test::stereo(left.samples, right.samples), 2);
  dir.write("config.cfg", config_text() + "audio_channel = right\n");
  // The channel option overrides config.cfg: left must give the page, right the long tone.
  for (const auto& [channel, expected] : {std::pair{"left", &left}, {"right", &right}}) {
    ASSERT_EQ(discover(dir / "stereo.wav",
                       {.json = true, .write_tones = {}, .force = false, .channel = channel}),
              0)
        << errors;
    const auto json = nlohmann::json::parse(printed);
    ASSERT_EQ(json.size(), 1u) << channel << ": " << printed;
    EXPECT_EQ(json[0]["kind"], expected->expected[0].kind) << channel;
    EXPECT_NEAR(json[0]["hz"].get<double>(), expected->expected[0].hz, 3) << channel;
  }
  // Without it, config.cfg's channel as before.
  ASSERT_EQ(discover(dir / "stereo.wav", {.json = true, .write_tones = {}}), 0) << errors;
  const auto json = nlohmann::json::parse(printed);
  ASSERT_EQ(json.size(), 1u) << printed;
  EXPECT_EQ(json[0]["kind"], "long");
}

TEST_F(Discover, SilenceAndBadInput) {
  // Silence: nothing found, and no tones.cfg written.
  test::write_wav(dir / "silent.wav", test::silence(5));
  ASSERT_EQ(discover(dir / "silent.wav", {.json = false, .write_tones = dir / "new.cfg"}), 0)
      << errors;
  // Silence gives only the header line and writes no output file.
  EXPECT_EQ(printed, "start\tkind\ttone_set\thz\tlength\tgap\tb_hz\tb_length\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "new.cfg"));
  ASSERT_EQ(discover(dir / "silent.wav", {.json = true, .write_tones = {}}), 0);
  // In JSON, silence is an empty array.
  EXPECT_EQ(printed, "[]\n");

  // Files that cannot be read.
  dir.write("notes.txt", "not sound");
  // A missing file fails with status 1 and names the file.
  EXPECT_EQ(discover(dir / "absent.wav"), 1);
  EXPECT_NE(errors.find("absent.wav"), std::string::npos) << errors;
  // A file that is not sound fails in the same way.
  EXPECT_EQ(discover(dir / "notes.txt"), 1);
  EXPECT_NE(errors.find("notes.txt"), std::string::npos) << errors;

  // An existing output is left alone unless --force is given.
  Recording r;
  r.silence(1).page(1006.5, 1.0, 0, 1494.3, 3.0).silence(1);
  test::write_wav(dir / "page.wav", r.samples);
  dir.write("tones.cfg", "[Mine]\nDescription = hand made\n");
  // An existing tones.cfg is refused with status 1, nothing printed, and its contents left
  // unchanged.
  EXPECT_EQ(discover(dir / "page.wav", {.json = false, .write_tones = dir / "tones.cfg"}), 1);
  EXPECT_NE(errors.find("tones.cfg"), std::string::npos) << errors;
  EXPECT_EQ(printed, "");
  EXPECT_EQ(dir.read("tones.cfg"), "[Mine]\nDescription = hand made\n");
  // With force the file is replaced and holds only the discovered Tone1.
  EXPECT_EQ(
      discover(dir / "page.wav", {.json = false, .write_tones = dir / "tones.cfg", .force = true}),
      0);
  EXPECT_EQ(SettingsFile::read(dir / "tones.cfg").sections(), std::vector<std::string>{"Tone1"});

  // Without config.cfg the defaults hold; a broken one is an error.
  std::filesystem::remove(dir / "config.cfg");
  // Without config.cfg, discovery still runs with defaults and finds the page as Tone1.
  EXPECT_EQ(discover(dir / "page.wav"), 0) << errors;
  EXPECT_NE(printed.find("\tpage\tTone1\t"), std::string::npos) << printed;
  // This config.cfg lacks tone_offset and other keys, which is an error naming tone_offset.
  dir.write("config.cfg", "[Section1]\nmp3_bitrate = 32k\n");
  EXPECT_EQ(discover(dir / "page.wav"), 1);
  EXPECT_NE(errors.find("tone_offset"), std::string::npos) << errors;
}

}  // namespace
}  // namespace halvik
