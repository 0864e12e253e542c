#include "audio/file_audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/audio_decode.h"
#include "audio/audio_format.h"

namespace halvik {

namespace {

// The frame of the timeline started at `start` reached at `now`; the small
// allowance keeps a stream opened on a frame boundary at that frame despite
// the rounding of epoch times.
int64_t timeline_frame(double start, double now) {
  return static_cast<int64_t>(std::floor(std::max(0.0, now - start) * kSampleRate + 0.01));
}

// One stream on the timeline: reads frames from `next_frame` on. Sound
// written to it (playback) goes nowhere.
class FileAudioInput : public RecordingStream {
 public:
  FileAudioInput(std::shared_ptr<const std::vector<int16_t>> sound, int channels, double start,
                 int64_t first_frame, Clock& clock)
      : sound_(std::move(sound)),
        channels_(channels),
        start_(start),
        next_frame_(first_frame),
        clock_(clock) {}

  int channels() const override { return channels_; }

  void read(int16_t* out, size_t frames) override {
    const int64_t end = next_frame_ + static_cast<int64_t>(frames);
    // The frames are "recorded" once the timeline has passed their end.
    const double due = start_ + static_cast<double>(end) / kSampleRate;
    if (const double now = clock_.now(); due > now) clock_.sleep(due - now);

    const int64_t sound_frames = static_cast<int64_t>(sound_->size()) / channels_;
    const int64_t from_sound = std::clamp<int64_t>(sound_frames - next_frame_, 0, frames);
    const size_t samples = static_cast<size_t>(from_sound) * channels_;
    if (samples > 0) std::memcpy(out, sound_->data() + next_frame_ * channels_, samples * 2);
    std::fill(out + samples, out + frames * channels_, int16_t{0});
    next_frame_ = end;
  }

  void write(const int16_t*, size_t) override {}
  // A stopped stream misses the sound meanwhile: it goes on from the frame the
  // timeline has reached when it starts again.
  void stop() override {}
  void start() override {
    next_frame_ = std::max(next_frame_, timeline_frame(start_, clock_.now()));
  }

 private:
  std::shared_ptr<const std::vector<int16_t>> sound_;
  int channels_;
  double start_;
  int64_t next_frame_;
  Clock& clock_;
};

}  // namespace

FileAudioBackend::FileAudioBackend(std::filesystem::path file, Clock& clock,
                                   ProcessRunner& processes)
    : FileAudioBackend(
          [file, &processes](int channels) { return decode_audio_file(file, channels, processes); },
          clock) {}

FileAudioBackend::FileAudioBackend(Decoder decode, Clock& clock)
    : decode_(std::move(decode)), clock_(clock) {}

std::unique_ptr<AudioInput> FileAudioBackend::open_input(int channels) {
  return open_recording(channels, kBlockFrames);
}

std::unique_ptr<RecordingStream> FileAudioBackend::open_recording(int channels, unsigned long) {
  if (channels != 1 && channels != 2)
    throw AudioError("an audio file is read with 1 or 2 channels, not " + std::to_string(channels));
  std::lock_guard lock(mutex_);
  auto& sound = sound_[channels];
  if (!sound) {
    try {
      sound = std::make_shared<const std::vector<int16_t>>(decode_(channels));
    } catch (...) {
      sound_.erase(channels);
      throw;
    }
  }
  const double now = clock_.now();
  if (!start_) start_ = now;
  const int64_t first_frame = timeline_frame(*start_, now);
  return std::make_unique<FileAudioInput>(sound, channels, *start_, first_frame, clock_);
}

}  // namespace halvik
