#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/audio_input.h"
#include "base/clock.h"
#include "base/process.h"

namespace halvik {

// An audio file heard as if it came from the sound card (--audio-file): one
// timeline that starts at the first opened stream, runs at 11025 frames per
// second of the station's clock, plays the file and then silence for ever.
// Each stream opened later (the detection stream reopened, a recording stream)
// reads the timeline from the moment it is opened, as a second stream on a
// sound card would. A read blocks, through the clock, until the real-time end
// of the frames it returns.
class FileAudioBackend : public AudioBackend {
 public:
  // Gives the whole sound as interleaved samples with the channel count asked
  // for; throws AudioError when it cannot.
  using Decoder = std::function<std::vector<int16_t>(int channels)>;

  // The file is decoded (decode_audio_file) when a stream with a channel count
  // not seen before is opened, once per channel count.
  FileAudioBackend(std::filesystem::path file, Clock& clock,
                   ProcessRunner& processes = system_processes());
  FileAudioBackend(Decoder decode, Clock& clock);

  // Throws AudioError when the file cannot be decoded.
  std::unique_ptr<AudioInput> open_input(int channels) override;
  // A recording stream: one more reader of the same timeline.
  std::unique_ptr<RecordingStream> open_recording(int channels,
                                                  unsigned long frames_per_buffer) override;

 private:
  Decoder decode_;
  Clock& clock_;
  std::mutex mutex_;
  std::optional<double> start_;  // clock time of frame 0 of the timeline
  std::map<int, std::shared_ptr<const std::vector<int16_t>>> sound_;  // by channel count
};

}  // namespace halvik
