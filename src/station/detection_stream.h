#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace halvik {

struct Station;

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
  explicit DetectionStream(Station& station, double retry_interval = 2.0);

  // One block into `block`: record(0.2, audio_channel) on the station's
  // detection stream. Returns false (and leaves `block` empty) while the input
  // is lost. Never throws for a failure of the sound input.
  bool read_block(std::vector<int16_t>& block);

  // True from a failed read or open until the next block is read.
  bool lost() const { return lost_; }

 private:
  void lose(double now);

  Station& station_;
  double retry_interval_;
  bool lost_ = false;
  bool open_failure_logged_ = false;
  double lost_since_ = 0;
  double next_attempt_ = 0;
};

}  // namespace halvik
