#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace halvik {

// A failure of the sound input: a device that went away, an overflow, a file
// that cannot be decoded.
class AudioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A running input stream of 16-bit signed frames at 11025 Hz.
class AudioInput {
 public:
  virtual ~AudioInput() = default;
  virtual int channels() const = 0;
  // Blocks until `frames` frames are there and copies them (interleaved,
  // frames × channels samples) to `out`. Throws AudioError on failure.
  virtual void read(int16_t* out, size_t frames) = 0;
};

// Where the station's sound comes from: the sound card or an audio file.
class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // Opens a new input stream reading the channel count given; it starts running at once.
  virtual std::unique_ptr<AudioInput> open_input(int channels) = 0;
};

}  // namespace halvik
