#pragma once

#include <memory>

#include "audio/audio_input.h"
#include "audio/raw_stream_origin.h"

namespace halvik {

struct RawStreamShared;

// Raw 16-bit little-endian mono sound from another program as the station's
// audio source: read from standard input (`rtl_fm -s 22050 - | halvik`) or
// received as UDP datagrams, and resampled to the station's 11025 Hz.
//
// A stream reads on a thread of its own and keeps up to 5 s of sound for its
// reader; when the reader comes late the oldest sound is dropped and counted
// as an overflow (logged at most once a minute). A sender that falls silent (a
// receiver's squelch closing, a pipeline stalling) is heard as silence once
// nothing came for 0.3 s beyond the time the sound received so far lasts, and
// from then on for the time that passes (by the steady clock) until sound
// comes again, so reads keep returning at about the pace of real time. A
// datagram's odd last byte is dropped; on standard input a sample's two bytes
// are joined across reads and across streams.
//
// Standard input that ends is a lost input: its reads fail after the sound
// already received, and it cannot be opened again. One stream is open at a
// time; another can be opened once it is closed.
class RawStreamBackend : public AudioBackend {
 public:
  // `stdin_fd`: the descriptor read for a standard-input source (the station's
  // standard input, or a pipe in tests). It is never closed.
  explicit RawStreamBackend(RawStreamOrigin origin, int stdin_fd = 0);
  ~RawStreamBackend() override;
  RawStreamBackend(const RawStreamBackend&) = delete;
  RawStreamBackend& operator=(const RawStreamBackend&) = delete;

  // Throws AudioError: a channel count other than 1, a stream already open,
  // standard input that has ended, a UDP address and port that cannot be bound.
  std::unique_ptr<AudioInput> open_input(int channels) override;
  // The same input as a recording stream; what is written to it goes nowhere.
  std::unique_ptr<RecordingStream> open_recording(int channels,
                                                  unsigned long frames_per_buffer) override;

  const RawStreamOrigin& origin() const { return origin_; }

 private:
  RawStreamOrigin origin_;
  int stdin_fd_;
  std::shared_ptr<RawStreamShared> shared_;  // with the stream open, which may outlive the backend
};

}  // namespace halvik
