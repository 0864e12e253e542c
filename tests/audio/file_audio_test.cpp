#include "audio/file_audio.h"

#include <gtest/gtest.h>

#include <numeric>

#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"

namespace halvik {
namespace {

using test::FakeClock;

constexpr double kBlock = 2048.0 / 11025.0;

// A sound of `frames` frames whose samples count up from 1, per channel count.
struct RampSound {
  size_t frames;
  std::vector<int> decoded_channels;
  FileAudioBackend::Decoder decoder() {
    return [this](int channels) {
      decoded_channels.push_back(channels);
      std::vector<int16_t> s(frames * channels);
      std::iota(s.begin(), s.end(), int16_t{1});
      return s;
    };
  }
};

std::vector<int16_t> read_block(AudioInput& input) {
  std::vector<int16_t> block(2048 * input.channels());
  input.read(block.data(), 2048);
  return block;
}

std::vector<int16_t> ramp(int from, size_t n) {
  std::vector<int16_t> r(n);
  std::iota(r.begin(), r.end(), static_cast<int16_t>(from));
  return r;
}

// A backend on a ramp of `frames` frames and a fake clock.
struct FileAudioFixture : ::testing::Test {
  FakeClock clock;
  const double start = clock.now();
  RampSound sound{0, {}};
  std::unique_ptr<FileAudioBackend> make(size_t frames) {
    sound.frames = frames;
    return std::make_unique<FileAudioBackend>(sound.decoder(), clock);
  }
};

TEST_F(FileAudioFixture, DeliversTheFileAtTheSoundCardsPaceThenSilence) {
  auto input = make(3000)->open_input(1);
  EXPECT_EQ(input->channels(), 1);

  EXPECT_EQ(read_block(*input), ramp(1, 2048));
  EXPECT_NEAR(clock.now(), start + kBlock, 1e-9);  // a block takes its real time

  // The file ends in the middle of the second block: the rest is silence.
  std::vector<int16_t> second = read_block(*input);
  EXPECT_EQ(std::vector<int16_t>(second.begin(), second.begin() + 952), ramp(2049, 952));
  EXPECT_EQ(std::vector<int16_t>(second.begin() + 952, second.end()), std::vector<int16_t>(1096));
  EXPECT_EQ(read_block(*input), std::vector<int16_t>(2048));
  EXPECT_NEAR(clock.now(), start + 3 * kBlock, 1e-9);
}

TEST_F(FileAudioFixture, AStreamOpenedLaterHearsTheSameTimelineFromThatMoment) {
  auto backend = make(20000);
  auto detection = backend->open_input(1);
  read_block(*detection);
  read_block(*detection);  // the timeline is at frame 4096

  auto recording = backend->open_input(1);
  EXPECT_EQ(read_block(*recording), ramp(4097, 2048));
  EXPECT_NEAR(clock.now(), start + 3 * kBlock, 1e-9);
  // The first stream has not missed anything and its block is already due.
  const size_t sleeps = clock.sleeps().size();
  EXPECT_EQ(read_block(*detection), ramp(4097, 2048));
  EXPECT_EQ(clock.sleeps().size(), sleeps);

  // A reader that fell behind catches up without waiting, like a sound card's buffer.
  clock.advance(5 * kBlock);
  EXPECT_EQ(read_block(*detection), ramp(6145, 2048));
  EXPECT_EQ(clock.sleeps().size(), sleeps);
  auto late = backend->open_input(1);
  EXPECT_EQ(read_block(*late), ramp(8 * 2048 + 1, 2048));
}

TEST_F(FileAudioFixture, DecodesOncePerChannelCountAndReadsStereoFrames) {
  auto backend = make(5000);
  auto mono = backend->open_input(1);
  auto stereo = backend->open_input(2);
  auto stereo_again = backend->open_input(2);
  EXPECT_EQ(sound.decoded_channels, (std::vector<int>{1, 2}));
  EXPECT_EQ(stereo->channels(), 2);
  EXPECT_EQ(read_block(*stereo), ramp(1, 4096));
  EXPECT_THROW(backend->open_input(3), AudioError);
}

TEST(FileAudio, ReadsAStationWavAndRefusesAFileThatIsNotThere) {
  test::TempDir dir;
  FakeClock clock;
  const test::Samples page = test::sine(1000, 0.5);
  test::write_wav(dir / "page.wav", page);
  FileAudioBackend backend(dir / "page.wav", clock);
  auto input = backend.open_input(1);
  EXPECT_EQ(read_block(*input), std::vector<int16_t>(page.begin(), page.begin() + 2048));

  FileAudioBackend missing(dir / "missing.wav", clock);
  EXPECT_THROW(missing.open_input(1), AudioError);
}

}  // namespace
}  // namespace halvik
