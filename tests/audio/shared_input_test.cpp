#include "audio/shared_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/file_audio.h"
#include "base/clock.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"

namespace halvik {
namespace {

using Samples = std::vector<int16_t>;

// Frame n of the fake source's timeline: a ramp on the left, a falling odd
// ramp on the right, so that every channel and their average differ.
int16_t left_sample(size_t n) {
  return static_cast<int16_t>(n % 30000);
}
int16_t right_sample(size_t n) {
  return static_cast<int16_t>(-1 - 2 * static_cast<int>(n % 15000));
}

// What a reader of `channel` hears of frames [from, from + count) of a
// source with `source_channels` channels.
Samples expected(int source_channels, const std::string& channel, size_t from, size_t count) {
  Samples out;
  for (size_t n = from; n < from + count; ++n) {
    const int left = left_sample(n);
    const int right = right_sample(n);
    if (source_channels == 1 || channel == "left")
      out.push_back(static_cast<int16_t>(left));
    else if (channel == "right")
      out.push_back(static_cast<int16_t>(right));
    else
      out.push_back(static_cast<int16_t>((left + right) / 2));
  }
  return out;
}

// The inner source of the tests, a sound card with one timeline of the frames
// above. Its reads deliver only the frames the test supplies and wait for
// more, so a test decides what the pump has read; it can be told to fail
// once its frames are used up, to run free, to refuse opens.
class FakeSource : public AudioBackend {
 public:
  explicit FakeSource(int channels) : state_(std::make_shared<State>()) {
    state_->channels = channels;
  }

  void supply(size_t frames) {
    change([&](State& s) { s.budget += frames; });
  }
  // The read after the frames supplied fails once with `message`.
  void end_with(std::string message) {
    change([&](State& s) { s.end = std::move(message); });
  }
  // Reads no longer wait for frames supplied.
  void run_free() {
    change([](State& s) { s.free = true; });
  }
  void refuse_opens(bool refuse) {
    change([&](State& s) { s.refuse = refuse; });
  }
  // The overflows the stream reports after its next read.
  void overflow(long long count) {
    change([&](State& s) { s.overflows = count; });
  }
  int opens() {
    return get([](State& s) { return s.opens; });
  }
  int open_streams() {
    return get([](State& s) { return s.open_streams; });
  }

  std::unique_ptr<AudioInput> open_input(int channels) override {
    std::lock_guard lock(state_->mutex);
    EXPECT_EQ(channels, state_->channels);
    if (state_->refuse) throw AudioError("cannot open the audio stream: Device unavailable");
    ++state_->opens;
    ++state_->open_streams;
    return std::make_unique<Stream>(state_);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int channels = 2;
    size_t budget = 0;
    size_t next_frame = 0;
    std::optional<std::string> end;
    bool free = false;
    bool refuse = false;
    long long overflows = 0;
    int opens = 0;
    int open_streams = 0;
  };

  class Stream : public AudioInput {
   public:
    explicit Stream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~Stream() override {
      std::lock_guard lock(state_->mutex);
      --state_->open_streams;
    }
    int channels() const override { return state_->channels; }
    void read(int16_t* out, size_t frames) override {
      State& s = *state_;
      std::unique_lock lock(s.mutex);
      s.changed.wait(lock, [&] { return s.budget >= frames || s.end || s.free; });
      if (s.budget >= frames)
        s.budget -= frames;
      else if (s.end)
        throw AudioError(*std::exchange(s.end, std::nullopt));
      for (size_t i = 0; i < frames; ++i, ++s.next_frame) {
        *out++ = left_sample(s.next_frame);
        if (s.channels == 2) *out++ = right_sample(s.next_frame);
      }
    }
    long long take_overflows() override {
      std::lock_guard lock(state_->mutex);
      return std::exchange(state_->overflows, 0);
    }

   private:
    std::shared_ptr<State> state_;
  };

  template <typename F>
  void change(F f) {
    {
      std::lock_guard lock(state_->mutex);
      f(*state_);
    }
    state_->changed.notify_all();
  }
  template <typename F>
  int get(F f) {
    std::lock_guard lock(state_->mutex);
    return f(*state_);
  }

  std::shared_ptr<State> state_;
};

Samples read_frames(AudioInput& input, size_t frames) {
  Samples out(frames);
  input.read(out.data(), frames);
  return out;
}

// Reads `frames` at a time until a read fails; the samples and the failure.
std::pair<Samples, std::string> read_until_failure(AudioInput& input, size_t frames) {
  Samples all;
  for (;;) {
    try {
      const Samples block = read_frames(input, frames);
      all.insert(all.end(), block.begin(), block.end());
    } catch (const AudioError& e) {
      return {all, e.what()};
    }
  }
}

constexpr const char* kUnplugged = "audio input failed: Unanticipated host error";

// A shared input on a fake stereo source. The streams opened through the
// fixture are closed after the source is set free, so a test that stops
// early never leaves the pump waiting for frames.
struct SharedInputTest : ::testing::Test {
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>(2);
  std::unique_ptr<SharedInput> shared = std::make_unique<SharedInput>(source, 2);
  std::vector<std::unique_ptr<AudioInput>> streams;

  ~SharedInputTest() override {
    source->run_free();
    streams.clear();
  }
  AudioInput& open(const std::string& channel) {
    streams.push_back(shared->reader(channel)->open_input(1));
    return *streams.back();
  }
  RecordingStream& open_recording(const std::string& channel) {
    auto stream = shared->reader(channel)->open_recording(1, 1024);
    RecordingStream& opened = *stream;
    streams.push_back(std::move(stream));
    return opened;
  }
  void close(AudioInput& stream) {
    std::erase_if(streams, [&](const auto& s) { return s.get() == &stream; });
  }
};

TEST(SharedInput, EveryReaderGetsItsChannelInOrderThenTheFailure) {
  struct Case {
    int source_channels;
    const char* channel;
    size_t read_frames;
  };
  const Case cases[] = {
      {2, "left", 2048}, {2, "right", 1024}, {2, "mono", 333},
      {1, "mono", 2048}, {1, "left", 1024},  {1, "right", 333},
  };
  constexpr size_t kSupplied = 11 * SharedInput::kPumpFrames;
  for (int source_channels : {1, 2}) {
    SCOPED_TRACE(source_channels);
    auto source = std::make_shared<FakeSource>(source_channels);
    SharedInput shared(source, source_channels);
    std::vector<std::pair<const Case*, std::unique_ptr<AudioInput>>> readers;
    for (const Case& c : cases)
      if (c.source_channels == source_channels)
        readers.emplace_back(&c, shared.reader(c.channel)->open_input(1));
    source->supply(kSupplied);
    source->end_with(kUnplugged);

    for (auto& [c, stream] : readers) {
      SCOPED_TRACE(c->channel);
      EXPECT_EQ(stream->channels(), 1);
      auto [samples, failure] = read_until_failure(*stream, c->read_frames);
      // Whole reads of what was supplied; a shorter remainder goes with the failure.
      EXPECT_EQ(samples, expected(source_channels, c->channel, 0,
                                  kSupplied / c->read_frames * c->read_frames));
      EXPECT_EQ(failure, kUnplugged);
      EXPECT_THROW(read_frames(*stream, 1), AudioError);  // it stays failed
    }
    EXPECT_EQ(source->opens(), 1);
    EXPECT_EQ(source->open_streams(), 0);
  }
}

TEST_F(SharedInputTest, ReadersOpenedTogetherHearTheSameSamplesAndTheInnerOverflows) {
  AudioInput& detection = open("left");
  RecordingStream& recording = open_recording("left");
  source->overflow(3);
  source->supply(65 * SharedInput::kPumpFrames);  // 3 s
  source->end_with(kUnplugged);

  // Read side by side, in reads of different sizes.
  auto detected = std::async(std::launch::async, [&] {
    Samples all;
    for (int i = 0; i < 16; ++i) {
      const Samples block = read_frames(detection, 2048);
      all.insert(all.end(), block.begin(), block.end());
    }
    return all;
  });
  Samples recorded;
  for (int i = 0; i < 32; ++i) {
    const Samples block = read_frames(recording, 1024);
    recorded.insert(recorded.end(), block.begin(), block.end());
  }
  EXPECT_EQ(recorded, expected(2, "left", 0, 32768));
  EXPECT_EQ(detected.get(), recorded);

  // The overflow of the inner stream was sound lost to both.
  EXPECT_EQ(detection.take_overflows(), 3);
  EXPECT_EQ(recording.take_overflows(), 3);
  EXPECT_EQ(detection.take_overflows(), 0);
  EXPECT_EQ(source->opens(), 1);
}

TEST_F(SharedInputTest, AStreamHearsFromItsOpenOnAndNothingWhileStopped) {
  AudioInput& left = open("left");
  source->supply(2048);
  EXPECT_EQ(read_frames(left, 2048), expected(2, "left", 0, 2048));

  // Opened once the pump has read frame 2047: it starts at frame 2048.
  RecordingStream& right = open_recording("right");
  source->supply(2048);
  EXPECT_EQ(read_frames(right, 1024), expected(2, "right", 2048, 1024));
  EXPECT_EQ(read_frames(left, 2048), expected(2, "left", 2048, 2048));

  // Stopped, it drops what it has queued (frames 3072 on) and what comes
  // meanwhile; started, it goes on from there.
  right.stop();
  source->supply(1024);
  EXPECT_EQ(read_frames(left, 1024), expected(2, "left", 4096, 1024));
  EXPECT_THROW(read_frames(right, 1024), AudioError);
  right.start();
  source->supply(1024);
  EXPECT_EQ(read_frames(right, 1024), expected(2, "right", 5120, 1024));
  // No playback on a shared input: the sound written goes nowhere.
  const Samples played(1024, 1000);
  right.write(played.data(), 1024);
  EXPECT_EQ(read_frames(left, 1024), expected(2, "left", 5120, 1024));
}

TEST_F(SharedInputTest, AStalledReaderHoldsUpNoOneAndKeepsTheNewestSound) {
  AudioInput& stalled = open("mono");
  AudioInput& live = open("left");
  // Nearly 12 s in steps of nearly a second; the live reader reads each.
  constexpr size_t kStepBlocks = 21;
  constexpr size_t kSteps = 12;
  constexpr size_t kStep = kStepBlocks * SharedInput::kPumpFrames;
  for (size_t step = 0; step < kSteps; ++step) {
    source->supply(kStep);
    ASSERT_EQ(read_frames(live, kStep), expected(2, "left", step * kStep, kStep)) << step;
  }
  source->end_with(kUnplugged);
  EXPECT_EQ(live.take_overflows(), 0);

  // Each block that found the stalled queue full counted one overflow.
  const size_t queue_frames = SharedInput::kQueueSeconds * kSampleRate;
  const size_t blocks = kSteps * kStepBlocks;
  EXPECT_EQ(stalled.take_overflows(),
            static_cast<long long>(blocks - queue_frames / SharedInput::kPumpFrames));
  // What it kept is the newest sound, in order.
  auto [kept, failure] = read_until_failure(stalled, 2048);
  const size_t first = blocks * SharedInput::kPumpFrames - queue_frames;
  EXPECT_EQ(kept, expected(2, "mono", first, queue_frames / 2048 * 2048));
  EXPECT_EQ(failure, kUnplugged);
}

TEST_F(SharedInputTest, AFailureReachesEveryReaderAfterItsQueueAndEachReopensOnItsOwn) {
  AudioInput& left = open("left");
  AudioInput& right = open("right");
  source->supply(4096);
  source->end_with(kUnplugged);

  auto [heard, failure] = read_until_failure(left, 2048);
  EXPECT_EQ(heard, expected(2, "left", 0, 4096));
  EXPECT_EQ(failure, kUnplugged);
  EXPECT_EQ(source->open_streams(), 0);  // closed before the readers heard of it

  // The left receiver closes and retries while the right one has not even
  // read its queue yet.
  close(left);
  source->refuse_opens(true);
  EXPECT_THROW(shared->reader("left")->open_input(1), AudioError);
  source->refuse_opens(false);
  AudioInput& reopened = open("left");
  EXPECT_EQ(source->opens(), 2);
  source->supply(2048);
  EXPECT_EQ(read_frames(reopened, 2048), expected(2, "left", 4096, 2048));
  // The failed stream still open does not keep the new inner stream open.
  source->run_free();
  close(reopened);
  EXPECT_EQ(source->open_streams(), 0);

  // The right one still gets its sound from before, then the failure.
  auto [right_heard, right_failure] = read_until_failure(right, 1024);
  EXPECT_EQ(right_heard, expected(2, "right", 0, 4096));
  EXPECT_EQ(right_failure, kUnplugged);
}

TEST_F(SharedInputTest, TheInnerStreamLivesFromTheFirstOpenToTheLastClose) {
  EXPECT_EQ(source->opens(), 0);
  AudioInput& detection = open("left");
  RecordingStream& recording = open_recording("right");
  EXPECT_EQ(source->opens(), 1);
  close(detection);
  EXPECT_EQ(source->open_streams(), 1);
  source->run_free();
  close(recording);
  EXPECT_EQ(source->open_streams(), 0);

  AudioInput& again = open("mono");
  EXPECT_EQ(source->opens(), 2);
  EXPECT_EQ(source->open_streams(), 1);
  read_frames(again, 2048);
}

TEST_F(SharedInputTest, RefusesWhatItCannotGive) {
  EXPECT_THROW(shared->reader("left")->open_input(2), AudioError);
  EXPECT_THROW(shared->reader("left")->open_recording(2, 1024), AudioError);
  EXPECT_THROW(shared->reader("both"), std::invalid_argument);
  EXPECT_THROW(SharedInput(source, 3), std::invalid_argument);
  EXPECT_EQ(source->opens(), 0);
}

TEST_F(SharedInputTest, DestroyingItReleasesABlockedReader) {
  auto backend = shared->reader("left");
  AudioInput& stream = open("left");
  source->supply(1024);
  auto blocked = std::async(std::launch::async, [&]() -> std::string {
    try {
      read_frames(stream, 2048);  // half of it ever comes
      return "read";
    } catch (const AudioError& e) {
      return e.what();
    }
  });
  auto destroyed = std::async(std::launch::async, [&] { shared.reset(); });
  // The reader is released while the pump still waits in the inner read.
  EXPECT_EQ(blocked.get(), "the shared audio input is closed");
  source->end_with(kUnplugged);
  destroyed.get();
  EXPECT_EQ(source->open_streams(), 0);

  // Streams and readers outlive it.
  EXPECT_THROW(read_frames(stream, 1), AudioError);
  EXPECT_THROW(backend->open_input(1), AudioError);
  close(stream);
}

// The real file source, at the pace of the real clock: each reader hears its
// channel of the file from where it joined the timeline, then silence.
TEST(SharedInput, ReadsTheChannelsOfAStereoFile) {
  constexpr size_t kFileFrames = 5000;
  Samples left(kFileFrames), right(kFileFrames);
  for (size_t n = 0; n < kFileFrames; ++n) {
    left[n] = static_cast<int16_t>(n + 1);
    right[n] = static_cast<int16_t>(20000 - n);
  }
  test::TempDir dir;
  test::write_wav(dir / "stereo.wav", test::stereo(left, right), 2);
  SharedInput shared(std::make_shared<FileAudioBackend>(dir / "stereo.wav", system_clock()), 2);
  auto left_stream = shared.reader("left")->open_input(1);
  auto right_stream = shared.reader("right")->open_recording(1, 1024);
  auto mono_stream = shared.reader("mono")->open_input(1);

  constexpr size_t kRead = 3 * 2048;
  const Samples left_heard = read_frames(*left_stream, kRead);
  const Samples right_heard = read_frames(*right_stream, kRead);
  const Samples mono_heard = read_frames(*mono_stream, kRead);

  // Where each joined (frame 0 unless the machine is very slow), from its first sample.
  const size_t left_from = static_cast<size_t>(left_heard[0] - 1);
  const size_t right_from = static_cast<size_t>(20000 - right_heard[0]);
  ASSERT_LT(left_from, kFileFrames);
  ASSERT_LT(right_from, kFileFrames);
  auto then_silence = [&](Samples heard) {
    heard.resize(kRead);
    return heard;
  };
  EXPECT_EQ(left_heard, then_silence(Samples(left.begin() + left_from, left.end())));
  EXPECT_EQ(right_heard, then_silence(Samples(right.begin() + right_from, right.end())));
  // The average of n + 1 and 20000 - n is 10000 throughout the file.
  const auto loud =
      static_cast<size_t>(std::count(mono_heard.begin(), mono_heard.end(), int16_t{10000}));
  EXPECT_GT(loud, 0u);
  EXPECT_EQ(mono_heard, then_silence(Samples(loud, 10000)));
}

}  // namespace
}  // namespace halvik
