/*
 * Tests reading audio files into 16-bit samples at the station's rate and channel count, both
 * whole through decode_audio_file and in pieces through AudioFileReader. A WAV already in the
 * station's format is expected back sample for sample, while other rates, channel counts and
 * formats go through an ffmpeg process and are judged by length and by zero-crossing frequency.
 * ffmpeg also checks write_wav_file from the other side. Failures must surface as AudioError
 * naming the file and the reason.
 */
#include "audio/audio_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "audio/audio_input.h"
#include "base/process.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"

namespace halvik {
namespace {

using test::Samples;

// Runs a program with arguments (no shell) and returns its exit status.
int run(const std::vector<std::string>& args) {
  // Arguments go to the process as a list, so paths need no shell quoting.
  return system_processes().run_and_wait(args);
}

// The dominant frequency of a stretch, by counting rising zero crossings.
double crossing_frequency(const Samples& s, size_t from, size_t to, int channels = 1,
                          int channel = 0) {
  // Counts rising zero crossings in frames [from, to) of one channel of interleaved samples. For
  // example, 1000 Hz over frames 2000 to 20000 at 11025 Hz gives about 1632 crossings, and 1632 *
  // 11025 / 18000 ≈ 999.6 Hz.
  int crossings = 0;
  for (size_t i = from + 1; i < to; ++i) {
    const int a = s[(i - 1) * channels + channel], b = s[i * channels + channel];
    if (a < 0 && b >= 0) ++crossings;
  }
  return crossings * double(kSampleRate) / double(to - from);
}

// Gives each test its own temporary directory.
class AudioDecode : public ::testing::Test {
 protected:
  test::TempDir dir;
};

TEST_F(AudioDecode, ReadsAStationWavDirectlySampleForSample) {
  const Samples mono = test::concat({test::sine(1000, 0.5), test::noise(0.3)});
  test::write_wav(dir / "mono.wav", mono);
  // Exact equality: a station-format WAV must come back with no conversion at all.
  EXPECT_EQ(decode_audio_file(dir / "mono.wav", 1), mono);

  const Samples both = test::stereo(test::sine(700, 0.4), test::sine(1300, 0.4));
  test::write_wav(dir / "stereo.wav", both, 2);
  EXPECT_EQ(decode_audio_file(dir / "stereo.wav", 2), both);
}

TEST_F(AudioDecode, ReadsAWavWhoseDataSizeWasNeverFilledIn) {
  const Samples mono = test::sine(1000, 0.3);
  test::write_wav(dir / "cut.wav", mono);
  std::fstream f(dir / "cut.wav", std::ios::in | std::ios::out | std::ios::binary);
  // In a 44-byte WAV header, offset 40 holds the data chunk's size; 0xFFFFFFFF marks it as
  // unknown, so the reader must go on to the end of the file.
  f.seekp(40);
  const char unknown[4] = {'\xff', '\xff', '\xff', '\xff'};
  f.write(unknown, 4);
  f.close();
  EXPECT_EQ(decode_audio_file(dir / "cut.wav", 1), mono);
}

TEST_F(AudioDecode, ConvertsOtherFormatsThroughFfmpeg) {
  // A stereo WAV at 22050 Hz: left 1000 Hz, right 1500 Hz, 2 s.
  const Samples left = test::sine(1000, 2, 10000, 0, 22050);
  // At 22050 Hz the decoder has to resample to 11025, halving the frame count: 2 s gives 22050
  // frames.
  const Samples right = test::sine(1500, 2, 10000, 0, 22050);
  test::write_wav(dir / "fast.wav", test::stereo(left, right), 2, 22050);
  ASSERT_EQ(run({"ffmpeg", "-nostdin", "-v", "error", "-i", (dir / "fast.wav").string(),
                 (dir / "page.flac").string()}),
            0);
  ASSERT_EQ(run({"ffmpeg", "-nostdin", "-v", "error", "-i", (dir / "fast.wav").string(),
                 (dir / "page.mp3").string()}),
            0);

  for (const char* name : {"fast.wav", "page.flac"}) {
    const Samples s = decode_audio_file(dir / name, 2);
    ASSERT_NEAR(double(s.size()) / 2, 22050, 50) << name;
    // Frames 2000 to 20000 leave out both edges, where resampling can disturb the waveform.
    EXPECT_NEAR(crossing_frequency(s, 2000, 20000, 2, 0), 1000, 5) << name;
    EXPECT_NEAR(crossing_frequency(s, 2000, 20000, 2, 1), 1500, 5) << name;
  }
  // MP3 pads the start and end a little.
  const Samples mono = decode_audio_file(dir / "page.mp3", 1);
  // 2 s at 11025 Hz is 22050 samples in mono; the 3000 margin allows for MP3 padding.
  EXPECT_NEAR(double(mono.size()), 22050, 3000);
  const Samples from_mp3 = decode_audio_file(dir / "page.mp3", 2);
  // Frames 4000 to 18000 keep clear of the padding; the right channel must still carry 1500 Hz.
  EXPECT_NEAR(crossing_frequency(from_mp3, 4000, 18000, 2, 1), 1500, 5);
}

TEST_F(AudioDecode, MonoWavAskedForInStereoGoesThroughFfmpeg) {
  test::write_wav(dir / "mono.wav", test::sine(1000, 1));
  const Samples s = decode_audio_file(dir / "mono.wav", 2);
  // 1 s of mono at 11025 Hz comes back in both channels, 2 × 11025 samples.
  ASSERT_EQ(s.size(), 2u * 11025);
  EXPECT_NEAR(crossing_frequency(s, 100, 10000, 2, 0), 1000, 5);
  EXPECT_NEAR(crossing_frequency(s, 100, 10000, 2, 1), 1000, 5);
}

// A name starting with "-" could pass for an ffmpeg option, and one containing "http:" for a
// protocol; each must still open as a file in the current directory.
TEST_F(AudioDecode, NamesWithDashesAndProtocolsAreReadAsLocalFiles) {
  test::write_wav(dir / "x.wav", test::sine(1000, 1), 1);
  ASSERT_EQ(run({"ffmpeg", "-nostdin", "-v", "error", "-i", (dir / "x.wav").string(),
                 (dir / "-i.flac").string()}),
            0);
  std::filesystem::copy_file(dir / "-i.flac", dir / "http:x.flac");
  for (const char* name : {"-i.flac", "http:x.flac"}) {
    const auto cwd = std::filesystem::current_path();
    // The bare relative name reaches the decoder only from inside the directory; EXPECT_NO_THROW
    // does not return early, so the old directory is always restored.
    std::filesystem::current_path(dir.path());
    Samples s;
    EXPECT_NO_THROW(s = decode_audio_file(name, 1)) << name;
    std::filesystem::current_path(cwd);
    EXPECT_NEAR(double(s.size()), 11025, 100) << name;
  }
}

// The station's writer, checked by a reader that is not the station's.
TEST_F(AudioDecode, StationWavsReadTheSameInFfmpeg) {
  const Samples mono = test::concat({test::sine(1000, 0.5), test::noise(0.3)});
  const Samples both = test::stereo(test::sine(700, 0.4), test::sine(1300, 0.4));
  for (int channels : {1, 2}) {
    const Samples& samples = channels == 1 ? mono : both;
    write_wav_file(dir / "station.wav", samples, channels);
    // ffmpeg writes raw little-endian 16-bit samples, so the output should be exactly 2 bytes per
    // sample written.
    ASSERT_EQ(run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", (dir / "station.wav").string(),
                   "-f", "s16le", "-acodec", "pcm_s16le", "-ar", "11025", "-ac",
                   std::to_string(channels), (dir / "raw.pcm").string()}),
              0);
    const std::string raw = test::read_file(dir / "raw.pcm");
    ASSERT_EQ(raw.size(), samples.size() * 2) << channels;
    Samples decoded(samples.size());
    std::memcpy(decoded.data(), raw.data(), raw.size());
    EXPECT_EQ(decoded, samples) << channels;
  }
}

TEST_F(AudioDecode, ReaderGivesTheSameSamplesInPieces) {
  const Samples mono = test::concat({test::sine(1000, 2), test::noise(1.3)});
  test::write_wav(dir / "fast.wav", mono, 1, 22050);  // not a station WAV: through ffmpeg
  test::write_wav(dir / "station.wav", mono);
  for (const char* name : {"fast.wav", "station.wav"}) {
    const Samples whole = decode_audio_file(dir / name, 1);
    AudioFileReader reader(dir / name, 1);
    Samples pieces;
    // Reads in fixed chunks, so the final read returns a partial chunk that has to be joined
    // correctly.
    Samples buf(4097);
    for (size_t n; (n = reader.read(buf.data(), buf.size())) > 0;)
      pieces.insert(pieces.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    EXPECT_EQ(pieces, whole) << name;
    // Once the end is reached, a further read keeps returning 0.
    EXPECT_EQ(reader.read(buf.data(), buf.size()), 0u);
  }
}

TEST_F(AudioDecode, AReaderGivenUpEarlyEndsItsDecoder) {
  // At 44100 Hz this is not a station WAV, so it is read through ffmpeg; 600 s keeps ffmpeg
  // running when the reader is destroyed after only one block.
  test::write_wav(dir / "long.wav", test::noise(600), 1, 44100);
  for (int i = 0; i < 3; ++i) {
    AudioFileReader reader(dir / "long.wav", 1);
    Samples buf(2048);
    EXPECT_EQ(reader.read(buf.data(), buf.size()), buf.size());
  }  // would hang in the destructor if ffmpeg were waited for without being ended
}

// Each case gives a file that cannot be decoded and a phrase the error must contain; the message
// must also include the name.
TEST_F(AudioDecode, FailuresNameTheFileAndTheReason) {
  dir.write("notes.txt", "this is not sound\n");
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"absent.wav", "No such file"},
      {"notes.txt", "ffmpeg ended with status"},
      {".", "directory"},
  };
  for (const auto& c : cases) {
    try {
      decode_audio_file(dir / c.name, 1);
      ADD_FAILURE() << c.name << " was read";
    } catch (const AudioError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace halvik
