#pragma once

#include <memory>

#include "audio/audio_input.h"
#include "support/fake_clock.h"

namespace halvik::test {

// A sound card that can be pulled out: while `gone`, reads of open streams and
// new opens fail. A read takes a block's time on the fake clock.
struct FakeCard {
  FakeClock& clock;
  bool gone = false;
  int opens = 0;
  int failed_opens = 0;
};

// One open stream of the fake card: every sample of a frame's left (or only)
// channel is 10, of the right channel 20.
class FakeCardInput : public AudioInput {
 public:
  FakeCardInput(FakeCard& card, int channels) : card_(card), channels_(channels) {}
  int channels() const override { return channels_; }
  void read(int16_t* out, size_t frames) override {
    if (card_.gone) throw AudioError("audio input failed: Unanticipated host error");
    card_.clock.advance(frames / 11025.0);
    for (size_t i = 0; i < frames * channels_; ++i)
      out[i] = static_cast<int16_t>(channels_ == 2 && i % 2 ? 20 : 10);
  }

 private:
  FakeCard& card_;
  int channels_;
};

class FakeCardBackend : public AudioBackend {
 public:
  explicit FakeCardBackend(FakeCard& card) : card_(card) {}
  std::unique_ptr<AudioInput> open_input(int channels) override {
    if (card_.gone) {
      ++card_.failed_opens;
      throw AudioError("cannot open the audio stream: Illegal combination of I/O devices");
    }
    ++card_.opens;
    return std::make_unique<FakeCardInput>(card_, channels);
  }

 private:
  FakeCard& card_;
};

}  // namespace halvik::test
