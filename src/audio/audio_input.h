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
  // The input overflows (sound lost because the reader came late) since the
  // last call, for the station's metrics; a source without them has none.
  virtual long long take_overflows() { return 0; }
};

// A running stream of an alert recording: input and output at once, so what
// is recorded can be played back. Stopping and starting it drops the sound in
// between, as a sound card stream does.
class RecordingStream : public AudioInput {
 public:
  // Blocks until `frames` frames (interleaved, frames × channels samples) are
  // handed to the output. Throws AudioError on failure.
  virtual void write(const int16_t* in, size_t frames) = 0;
  virtual void stop() = 0;
  virtual void start() = 0;
};

// Where the station's sound comes from: the sound card or an audio file.
class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // Opens a new input stream reading the channel count given; it starts running at once.
  virtual std::unique_ptr<AudioInput> open_input(int channels) = 0;
  // Opens a new recording stream with the channel count given and
  // `frames_per_buffer` frames per buffer; it starts running at once. Throws
  // AudioError; a source that cannot record says so.
  virtual std::unique_ptr<RecordingStream> open_recording(int channels,
                                                          unsigned long frames_per_buffer) {
    (void)channels;
    (void)frames_per_buffer;
    throw AudioError("this sound source cannot record");
  }
};

}  // namespace halvik
