#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_input.h"

namespace halvik {

struct Station;
class HealthMonitor;

// Where a detection stream reads. The default is the station's one input:
// `Station::audio` (a device change replaces it) with config.cfg's
// `audio_channel`, its stream kept as `Station::detection_stream`, its health
// the station's. A receiver of receivers.cfg names its own of each.
struct DetectionSource {
  AudioBackend* audio = nullptr;
  std::unique_ptr<AudioInput>* stream = nullptr;
  // "mono", "left" or "right"; empty for config.cfg's `audio_channel`.
  std::string channel;
  HealthMonitor* health = nullptr;
  // Added to the stream's log lines ("on receiver Scanner"); empty for the station's input.
  std::string label;
};

// Opens the detection stream on `station.audio` with the channel count that
// the current `audio_channel` asks for, after closing the previous one.
// On failure prints the trace and returns false; the station then has no
// detection stream, and the caller shows AudioFailure::stream_open and ends
// the program.
[[nodiscard]] bool start_audio_stream(Station& station);

// The main loop's reader of the detection stream. Besides reading blocks it
// keeps the stream usable for as long as the station runs:
// - when `audio_channel` asks for another channel count than the open stream
//   has, it reopens the stream, so a block always holds 2048 samples;
// - when a read fails (sound card unplugged, sound server restarted, a device
//   that stalls), it logs the failure once, closes the stream and tries to
//   reopen it every `retry_interval` seconds until blocks flow again, then
//   logs that the input is back. Meanwhile each call pauses about one block's
//   time through the station's clock and returns no block, so the loop goes
//   on (heartbeat, GUI) without spinning.
class DetectionStream {
 public:
  explicit DetectionStream(Station& station, double retry_interval = 2.0)
      : DetectionStream(station, DetectionSource{}, retry_interval) {}
  DetectionStream(Station& station, DetectionSource source, double retry_interval = 2.0);

  // One block into `block`: record(0.2, audio_channel) on the station's
  // detection stream. Returns false (and leaves `block` empty) while the input
  // is lost. Never throws for a failure of the sound input.
  bool read_block(std::vector<int16_t>& block);

  // True from a failed read or open until the next block is read.
  bool lost() const { return lost_; }

 private:
  void lose(double now);
  AudioBackend* audio() const;
  std::unique_ptr<AudioInput>& stream() const;
  HealthMonitor& health() const;
  std::string channel() const;
  // " on receiver X", or nothing for the station's input.
  std::string on_label() const { return source_.label.empty() ? "" : " " + source_.label; }

  Station& station_;
  DetectionSource source_;
  double retry_interval_;
  bool lost_ = false;
  bool open_failure_logged_ = false;
  double lost_since_ = 0;
  double next_attempt_ = 0;
};

}  // namespace halvik
