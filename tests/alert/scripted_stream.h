#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "audio/audio_input.h"
#include "support/fake_clock.h"

namespace halvik::test {

// A recording stream whose sound is scripted read by read: every sample of
// read number i is level(i) (right channel: level(i) + 1). A read takes its
// time on the fake clock; what is written (played back) is counted.
class ScriptedStream : public RecordingStream {
 public:
  ScriptedStream(FakeClock& clock, int channels, std::function<int16_t(long long)> level)
      : clock_(clock), channels_(channels), level_(std::move(level)) {}

  int channels() const override { return channels_; }
  void read(int16_t* out, size_t frames) override {
    clock_.advance(double(frames) / 11025);
    const int16_t v = level_(reads_++);
    for (size_t i = 0; i < frames * channels_; ++i)
      out[i] = static_cast<int16_t>(channels_ == 2 && i % 2 ? v + 1 : v);
  }
  void write(const int16_t*, size_t frames) override {
    std::lock_guard lock(mutex_);
    written_frames_ += frames;
  }
  void stop() override { ++stops_; }
  void start() override { ++starts_; }

  long long reads() const { return reads_; }
  size_t written_frames() {
    std::lock_guard lock(mutex_);
    return written_frames_;
  }
  int stops() const { return stops_; }
  int starts() const { return starts_; }

 private:
  FakeClock& clock_;
  int channels_;
  std::function<int16_t(long long)> level_;
  long long reads_ = 0;
  std::mutex mutex_;
  size_t written_frames_ = 0;
  int stops_ = 0;
  int starts_ = 0;
};

}  // namespace halvik::test
