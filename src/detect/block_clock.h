#pragma once

#include <cstddef>

#include "audio/audio_format.h"
#include "base/clock.h"

namespace halvik {

// The time of an analysis run over a file: the end of the block being
// analysed, in seconds from the start of the file. Never sleeps.
class BlockClock final : public Clock {
 public:
  double now() override { return now_; }
  void sleep(double) override {}
  void set_block(size_t index) { now_ = double(index + 1) * kBlockSamples / kSampleRate; }

 private:
  double now_ = 0;
};

}  // namespace halvik
