#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio/audio_input.h"
#include "base/clock.h"
#include "base/number.h"

namespace halvik {

// Frames per read of a recording stream.
inline constexpr int kRecordFrames = 1024;
// `playback_token` while no worker plays back.
inline constexpr long long kNoPlayback = -1;

// The number of 1024-frame reads for `seconds`: int(11025 / 1024 × seconds).
long long record_reads(double seconds);

// What one group worker records, and how.
struct RecordingPlan {
  std::string description;
  double alert_time = 0;
  Number record_delay{0LL};
  double record_seconds = 15;
  double release_time = 0;
  bool playback = false;
  long long toneset_index = 0;
  double audio_threshold = 0;
  std::string audio_channel = "mono";
};

// The recording of one alert group on an open recording stream: the restart
// of the stream, the record delay, the wait for audio (at most 50 passes), the
// main recording, the release phase, playback under the shared
// `playback_token`. Returns the recorded sound after channel selection.
//
// The group's one recording holds the message of every page of it, the
// first page's included: a page that joins while it records extends the
// recording to `record_seconds` after the join (the longest of the group's
// tone sets) and what was recorded stays.
class AlertRecorder {
 public:
  // The recording's view of its alert group (every part may be empty: a
  // group of one page).
  struct Group {
    // How many pages the group holds now.
    std::function<size_t()> pages;
    // At the end of the recording: closes the group to further pages unless
    // it holds more than `pages`; false when a page joined meanwhile.
    std::function<bool(size_t pages)> close;
    // The longest `record_seconds` of the group's tone sets now.
    std::function<double()> record_seconds;
  };

  AlertRecorder(RecordingStream& stream, Clock& clock, std::atomic<long long>& playback_token,
                Group group)
      : stream_(stream), clock_(clock), token_(playback_token), group_(std::move(group)) {}

  // Steps up to the record delay (the stream restart included). Throws on failure.
  void restart_and_delay(const RecordingPlan& plan);
  // The wait for audio, the main recording and the release phase (again for
  // a page that joined during the release); returns the recording after
  // channel selection. Throws on failure (a failed read);
  // `playback_token` is then already back to none.
  std::vector<int16_t> record(const RecordingPlan& plan);

 private:
  // `alertrecord`: one pass (0.2 s) after channel selection.
  std::vector<int16_t> pass(const std::string& channel);
  std::vector<int16_t> read_once();
  void playback_rule(const RecordingPlan& plan, const std::vector<int16_t>& read);
  std::vector<int16_t> record_unguarded(const RecordingPlan& plan);

  RecordingStream& stream_;
  Clock& clock_;
  std::atomic<long long>& token_;
  Group group_;
};

}  // namespace halvik
