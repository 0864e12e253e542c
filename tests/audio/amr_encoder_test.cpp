#include "audio/amr_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "audio/audio_decode.h"
#include "audio/audio_format.h"
#include "audio/audio_input.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"

namespace halvik {
namespace {

// The frequency of a steady tone, from its rising zero crossings.
double crossing_hz(std::span<const int16_t> s) {
  size_t first = 0, last = 0, count = 0;
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (count++ == 0) first = i;
      last = i;
    }
  return count < 2 ? 0 : double(count - 1) * kSampleRate / double(last - first);
}

long long peak(std::span<const int16_t> s) {
  return s.empty() ? 0 : block_level(s);
}

TEST(AmrEncoder, WritesAFileThatFfmpegDecodesWhole) {
  test::TempDir dir;
  // Silence first: an encoder with discontinuous transmission would send
  // comfort-noise frames there, after which ffmpeg's decoder loses the tone.
  const test::Samples input =
      test::concat({test::silence(2), test::sine(1000, 3, 12000), test::silence(0.5)});
  write_amr_file(dir / "page.amr", input);

  const std::string bytes = test::read_file(dir / "page.amr");
  ASSERT_GT(bytes.size(), 6u);
  EXPECT_EQ(bytes.substr(0, 6), "#!AMR\n");
  // 10.2 kbit/s frames: header byte 0x34 (frame type 6, quality bit), 27 bytes each.
  EXPECT_EQ(static_cast<unsigned char>(bytes[6]), 0x34);
  EXPECT_EQ((bytes.size() - 6) % 27, 0u);
  EXPECT_NEAR(double(bytes.size() - 6) / 27 * 0.02, 5.5, 0.03);

  const std::vector<int16_t> decoded = decode_audio_file(dir / "page.amr", 1);
  EXPECT_NEAR(double(decoded.size()) / kSampleRate, 5.5, 0.05);
  const std::span<const int16_t> all(decoded);
  EXPECT_LT(peak(all.subspan(0, size_t(1.5 * kSampleRate))), 1000);
  const auto tone = all.subspan(size_t(2.5 * kSampleRate), size_t(2 * kSampleRate));
  EXPECT_GT(peak(tone), 6000);
  EXPECT_NEAR(crossing_hz(tone), 1000, 5);
}

TEST(AmrEncoder, HandlesEmptyAndShortInput) {
  test::TempDir dir;
  write_amr_file(dir / "empty.amr", {});
  EXPECT_EQ(test::read_file(dir / "empty.amr"), "#!AMR\n");
  // Less than a frame is padded to one.
  write_amr_file(dir / "short.amr", test::sine(440, 0.01));
  EXPECT_EQ(test::read_file(dir / "short.amr").size(), 6u + 27u);
}

TEST(AmrEncoder, FailsWithAudioErrorWhenTheFileCannotBeWritten) {
  test::TempDir dir;
  const auto path = dir / "missing" / "page.amr";
  try {
    write_amr_file(path, test::sine(440, 1));
    FAIL() << "no error";
  } catch (const AudioError& e) {
    EXPECT_NE(std::string(e.what()).find("page.amr"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace halvik
