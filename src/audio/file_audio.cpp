#include "audio/file_audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/audio_decode.h"

namespace halvik {

namespace {

// One stream on the timeline: reads frames from `next_frame` on.
class FileAudioInput : public AudioInput {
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
  // The frames that have passed; the small allowance keeps a stream opened on a
  // frame boundary at that frame despite the rounding of epoch times.
  const auto first_frame =
      static_cast<int64_t>(std::floor(std::max(0.0, now - *start_) * kSampleRate + 0.01));
  return std::make_unique<FileAudioInput>(sound, channels, *start_, first_frame, clock_);
}

}  // namespace halvik
