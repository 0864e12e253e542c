#include "detect/analyze.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "audio/audio_format.h"
#include "base/process.h"
#include "detect/tone_detector.h"
#include "detect/tone_loader.h"
#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/station_parts.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"

namespace halvik {
namespace {

using test::concat;
using test::Samples;
using test::silence;
using test::sine;

const char* const kTones = R"([Tone1]
Description = Engine 1: North
Atone = 1000
Atonelength = 1
Btone = 1500
Btonelength = 3

[Tone2]
Description = Rescue 2
Atone = 700
Atonelength = 1
gaplength = 0.4
Btone = 2100
Btonelength = 1

[Longtone1]
Description = County All Call
Longtone = 800
Longtonelength = 4
)";

std::string config_text(double tone_offset = 0, int threshold = 1000,
                        const std::string& channel = "mono") {
  char text[256];
  std::snprintf(text, sizeof text,
                "[Section1]\ntone_offset = %.17g\nmp3_bitrate = 32k\naudio_threshold = %d\n"
                "input_device_index = 0\noutput_device_index = 0\naudio_channel = %s\n",
                tone_offset, threshold, channel.c_str());
  return text;
}

// The seconds of the end of block `index`, as the analysis prints them.
std::string block_end(size_t index) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", double(index + 1) * 2048 / 11025);
  return text;
}

// Pages of the three tone sets, decoys between them, and voice after each.
Samples station_audio() {
  return concat({
      silence(2),
      sine(1000, 1.08),
      sine(1500, 3.3),
      test::voice(6),  // Tone1
      silence(1),
      sine(1000, 6),
      silence(2),  // A tone alone
      sine(1000, 1.1),
      sine(1600, 3.3),
      silence(2),  // wrong B tone
      sine(1500, 1.1),
      sine(1000, 3.3),
      silence(2),  // swapped tones
      sine(800, 3.4),
      silence(2),  // long tone too short
      test::noise(10, 9000, 5),
      test::voice(10, 9),
      silence(1),  // noise and voice
      sine(700, 1.08),
      silence(0.43),
      sine(2100, 1.1),
      test::voice(4),  // Tone2
      sine(800, 4.4),
      silence(2),  // Longtone1
  });
}

class Analyze : public ::testing::Test {
 protected:
  Analyze() {
    dir.write("tones.cfg", kTones);
    dir.write("config.cfg", config_text());
  }
  // Runs the analysis; the printed lines and the exit status.
  int analyze(const std::filesystem::path& file, bool verbose = false,
              const std::string& channel = "") {
    log.clear();
    ::testing::internal::CaptureStderr();
    const int status = run_analyze(dir.path(), file, verbose, channel);
    errors = ::testing::internal::GetCapturedStderr();
    return status;
  }
  // The tone set names of the page lines, in order.
  std::vector<std::string> found() const { return log.analyzed_tone_sets(); }

  test::CapturedLog log;
  test::TempDir dir;
  std::string errors;
};

TEST_F(Analyze, FindsThePagesAndNotTheDecoys) {
  test::write_wav(dir / "pages.wav", station_audio());
  ASSERT_EQ(analyze(dir / "pages.wav"), 0) << errors;
  EXPECT_EQ(found(), (std::vector<std::string>{"Tone1", "Tone2", "Longtone1"})) << log.text();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u) << log.text();
  // The A tone fills blocks 10 (partly) to 16, the B tone blocks 17 on: the
  // first window of 5 A and 15 B blocks ends with block 31.
  EXPECT_EQ(lines[0], block_end(31) + "\tTone1\tEngine 1_ North");
  EXPECT_EQ(errors, "");
}

TEST_F(Analyze, GivesTheBlocksTheLiveStationMatchesOn) {
  // The live path: the main loop's level test and a detector whose alert
  // takes the set out of detection until it comes back; the analysis must
  // name the same blocks.
  const Samples audio = concat({station_audio(), sine(1000, 1.08), sine(1500, 3.3), silence(1)});
  test::write_wav(dir / "pages.wav", audio);
  ASSERT_EQ(analyze(dir / "pages.wav"), 0) << errors;

  test::FakeClock clock;
  test::StationParts station(dir.path(), clock);
  dir.write("tones.cfg", kTones);
  station.tones.publish(build_tone_tables(ToneFile::parse(kTones)).tables);
  ToneDetector detector({station.settings, station.tones, station.clock, station.freq},
                        {.print_block_lines = false, .print_found_lines = false});
  std::vector<std::string> live;
  size_t block = 0;
  std::vector<std::pair<size_t, std::string>> back;
  detector.on_match = [&](const std::string& name) {
    live.push_back(block_end(block) + "\t" + name);
    auto t = station.tones.current();
    station.tones.suppress(name);
    back.emplace_back(block + t->full_pattern(*t->index_of(name)).size() + 1, name);
  };
  for (; (block + 1) * 2048 <= audio.size(); ++block) {
    for (auto& [at, name] : back)
      if (at == block) station.tones.current()->restore(name);  // as the alert does when it ends
    std::span<const int16_t> b(audio.data() + block * 2048, 2048);
    detector.analyse(b, block_level(b));
  }
  std::vector<std::string> analysed;
  for (const auto& line : log.lines())
    if (line.find('\t') != std::string::npos) analysed.push_back(line.substr(0, line.rfind('\t')));
  EXPECT_EQ(analysed, live);
  EXPECT_EQ(live.size(), 4u);
}

TEST_F(Analyze, AHeldToneIsOnePage) {
  // A 16 s long tone against a 20-entry pattern: found at its 20th block and
  // not again, though its set is back after 21 blocks; the next tone after a
  // pause is the next page.
  test::write_wav(dir / "long.wav",
                  concat({sine(800, 16), silence(1), sine(800, 4.4), silence(1)}));
  ASSERT_EQ(analyze(dir / "long.wav"), 0) << errors;
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             block_end(19) + "\tLongtone1\tCounty All Call",
                             block_end(110) + "\tLongtone1\tCounty All Call",
                         }));
}

TEST_F(Analyze, VerbosePrintsEveryLoudBlock) {
  test::write_wav(dir / "short.wav", concat({test::sine_blocks(1000, 2, 5120),
                                             test::silence_blocks(1), test::sine_blocks(1500, 1)}));
  ASSERT_EQ(analyze(dir / "short.wav", true), 0) << errors;
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u) << log.text();
  EXPECT_EQ(lines[0], "1000.3170731707318 5120 0.18575963718820862");
  EXPECT_EQ(lines[1].substr(0, 24), "1000.3170731707318 5120 ");
  EXPECT_EQ(lines[2].substr(0, 19), "1500.4756097560976 ");
}

TEST_F(Analyze, UsesTheStationsOffsetThresholdAndChannel) {
  // A transmitter 3 % high.
  const Samples high = concat({sine(1030, 1.08), sine(1545, 3.3), silence(1)});
  test::write_wav(dir / "high.wav", high);
  ASSERT_EQ(analyze(dir / "high.wav"), 0);
  EXPECT_TRUE(found().empty());
  dir.write("config.cfg", config_text(1 / 1.03 - 1));
  ASSERT_EQ(analyze(dir / "high.wav"), 0);
  EXPECT_EQ(found(), std::vector<std::string>{"Tone1"});

  // A page quieter than the threshold is no page.
  test::write_wav(dir / "weak.wav",
                  concat({sine(1000, 1.08, 900), sine(1500, 3.3, 900), silence(1)}));
  dir.write("config.cfg", config_text(0, 1000));
  ASSERT_EQ(analyze(dir / "weak.wav"), 0);
  EXPECT_TRUE(found().empty());
  dir.write("config.cfg", config_text(0, 800));
  ASSERT_EQ(analyze(dir / "weak.wav"), 0);
  EXPECT_EQ(found(), std::vector<std::string>{"Tone1"});

  // The page on the right channel, voice on the left.
  const Samples page = concat({sine(1000, 1.08), sine(1500, 3.3), silence(1)});
  test::write_wav(dir / "stereo.wav", test::stereo(test::voice(5.5), page), 2);
  for (auto [channel, pages] : {std::pair{"right", 1u}, {"left", 0u}}) {
    dir.write("config.cfg", config_text(0, 1000, channel));
    ASSERT_EQ(analyze(dir / "stereo.wav"), 0) << errors;
    EXPECT_EQ(found().size(), pages) << channel;
  }
}

TEST_F(Analyze, AnalysesTheChannelAskedForInPlaceOfTheStations) {
  // Two receivers recorded on one stereo file: Tone1 on the left, Tone2 on the right.
  const Samples left = concat({silence(1), sine(1000, 1.08), sine(1500, 3.3), silence(1)});
  const Samples right =
      concat({silence(2), sine(700, 1.08), silence(0.43), sine(2100, 1.1), silence(2)});
  test::write_wav(dir / "stereo.wav", test::stereo(left, right), 2);
  for (const char* station : {"mono", "left", "right"}) {
    dir.write("config.cfg", config_text(0, 1000, station));
    ASSERT_EQ(analyze(dir / "stereo.wav", false, "left"), 0) << errors;
    EXPECT_EQ(found(), std::vector<std::string>{"Tone1"}) << station;
    ASSERT_EQ(analyze(dir / "stereo.wav", false, "right"), 0) << errors;
    EXPECT_EQ(found(), std::vector<std::string>{"Tone2"}) << station;
  }
  // Without it, config.cfg's channel as before.
  dir.write("config.cfg", config_text(0, 1000, "right"));
  ASSERT_EQ(analyze(dir / "stereo.wav"), 0) << errors;
  EXPECT_EQ(found(), std::vector<std::string>{"Tone2"});
}

TEST_F(Analyze, ReadsCompressedRecordingsThroughFfmpeg) {
  test::write_wav(dir / "pages.wav", station_audio());
  for (const char* name : {"pages.flac", "pages.mp3"}) {
    ASSERT_EQ(
        system_processes().run_and_wait({"ffmpeg", "-nostdin", "-v", "error", "-i",
                                         (dir / "pages.wav").string(), (dir / name).string()}),
        0);
    ASSERT_EQ(analyze(dir / name), 0) << errors;
    EXPECT_EQ(found(), (std::vector<std::string>{"Tone1", "Tone2", "Longtone1"})) << name;
  }
}

TEST_F(Analyze, FailsWithAMessageWhenSomethingCannotBeRead) {
  test::write_wav(dir / "pages.wav", station_audio());
  dir.write("notes.txt", "not sound");
  EXPECT_EQ(analyze(dir / "absent.wav"), 1);
  EXPECT_NE(errors.find("absent.wav"), std::string::npos) << errors;
  EXPECT_EQ(analyze(dir / "notes.txt"), 1);
  EXPECT_NE(errors.find("notes.txt"), std::string::npos) << errors;

  dir.write("tones.cfg", "[Tone1]\nAtone = 1000\nBtone = 1500\n");  // no Description
  EXPECT_EQ(analyze(dir / "pages.wav"), 1);
  EXPECT_NE(errors.find("tones.cfg"), std::string::npos) << errors;
  std::filesystem::remove(dir / "tones.cfg");
  EXPECT_EQ(analyze(dir / "pages.wav"), 1);
  EXPECT_NE(errors.find("tones.cfg"), std::string::npos) << errors;

  dir.write("tones.cfg", kTones);
  dir.write("config.cfg", "[Section1]\nmp3_bitrate = 32k\n");
  EXPECT_EQ(analyze(dir / "pages.wav"), 1);
  EXPECT_NE(errors.find("tone_offset"), std::string::npos) << errors;
}

TEST_F(Analyze, WarnsAboutRefusedAndRepeatedTonesetsOnStandardError) {
  dir.write("tones.cfg", std::string(kTones) +
                             "\n[Tone9]\nDescription = Rescue 2\nAtone = 500\nAtonelength = 4\n"
                             "gaplength = 1\nBtone = 600\nBtonelength = 4\n");
  test::write_wav(dir / "pages.wav", station_audio());
  ASSERT_EQ(analyze(dir / "pages.wav"), 0);
  EXPECT_NE(errors.find("Tone9 (Rescue 2) is not loaded"), std::string::npos) << errors;
  EXPECT_EQ(found(), (std::vector<std::string>{"Tone1", "Tone2", "Longtone1"}));
}

}  // namespace
}  // namespace halvik
