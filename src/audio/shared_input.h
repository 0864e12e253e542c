#pragma once

#include <memory>
#include <string>

#include "audio/audio_input.h"

namespace halvik {

// One inner input stream shared by many readers, each taking one channel: two
// receivers on the left and right channels of one stereo sound card, and each
// receiver's detection and alert recordings, all read the one device, which
// cannot be opened several times.
//
// The inner stream is opened when the first reader stream is opened and closed
// when the last one is closed. While it is open, a pump thread reads it in
// blocks of kPumpFrames frames and appends each block to the queue of every
// open reader stream, so every reader stream hears every sample from its open
// on, whatever the others do:
//
// - A reader stream that is not read (a stalled consumer) holds up neither the
//   pump nor the other readers: its queue keeps the newest kQueueSeconds of
//   sound, the oldest is dropped, and each pump block of which it lost sound
//   counts one overflow for its take_overflows(). The overflows of the inner
//   stream itself count for every reader stream open at the time: each of
//   them lost that sound.
// - When a read of the inner stream fails (a device unplugged, the end of a
//   raw stream: an AudioError or any other exception), the pump ends and the
//   inner stream is closed. Every reader stream open then first gets the
//   sound it still has queued, then each read throws AudioError with the
//   inner message (a remainder shorter than the read asked for is dropped).
//   Such a stream stays failed; the next open of any reader opens the inner
//   stream anew (throwing AudioError when that fails), so closing and
//   reopening every few seconds recovers each reader on its own.
//
// Closing the last reader stream waits for the inner read under way (at most
// one pump block, or until the inner stream's own time limit for a hung
// read), and so does destruction. Destroying the SharedInput with reader
// streams open, even blocked in read(), is safe: their sound queued so far is
// still read, then they throw AudioError; reader backends and streams may
// outlive it, and opening one then throws AudioError. Thread-safe.
class SharedInput {
 public:
  static constexpr size_t kPumpFrames = 512;
  static constexpr double kQueueSeconds = 10;

  // `inner`: the source (a sound card, a file, a raw stream); `channels`: 1 or
  // 2, the channel count the inner stream is opened with. Throws
  // std::invalid_argument for another channel count or no source.
  SharedInput(std::shared_ptr<AudioBackend> inner, int channels);
  ~SharedInput();
  SharedInput(const SharedInput&) = delete;
  SharedInput& operator=(const SharedInput&) = delete;

  // A backend reading one channel: "mono" (on a 2-channel source the average
  // of both, rounded toward zero), "left" or "right" (on a 1-channel source
  // all three are its one channel). Its open_input(1) and open_recording(1,
  // any buffer size) give mono streams of the station's format; any other
  // channel count throws AudioError. write() of its recording streams
  // discards the sound (no playback on a shared input); stop() drops the
  // sound queued and whatever comes until start(), and a read while stopped
  // throws AudioError. Throws std::invalid_argument for another channel name.
  std::shared_ptr<AudioBackend> reader(std::string channel);

  class Hub;  // the state shared with the readers and their streams

 private:
  std::shared_ptr<Hub> hub_;
};

}  // namespace halvik
