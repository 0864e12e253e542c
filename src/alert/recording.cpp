/*
 * Records a page's audio from a stream in three phases. It waits for the signal to pass a
 * threshold, reads a planned number of chunks, then keeps reading until the channel stays quiet
 * for the release time. Chunks may be echoed to the stream's output, but only by the tone set
 * whose index holds the playback token. Optional group callbacks lengthen the recording when more
 * pages join. record releases the token if anything throws.
 */
#include "alert/recording.h"

#include <algorithm>
#include <cstdlib>

#include "audio/audio_format.h"
#include "audio/record.h"
#include "base/local_time.h"
#include "base/logger.h"
#include "base/text_form.h"

namespace halvik {

namespace {

constexpr double kPassSeconds = 0.2;
constexpr int kWaitForAudioPasses = 50;
// Caps the release phase at 300 two-read steps, so a channel that never falls quiet still ends the
// recording.
constexpr int kReleasePassLimit = 300;

// Returns the largest signed sample, not the largest magnitude; an empty buffer gives 0.
long long largest_sample(const std::vector<int16_t>& samples) {
  if (samples.empty()) return 0;
  return *std::max_element(samples.begin(), samples.end());
}

}  // namespace

long long record_reads(double seconds) {
  // Returns the number of kRecordFrames-frame reads that cover `seconds`, truncated toward zero.
  return static_cast<long long>(double(kSampleRate) / kRecordFrames * seconds);
}

std::vector<int16_t> AlertRecorder::read_once() {
  std::vector<int16_t> samples(static_cast<size_t>(kRecordFrames) * stream_.channels());
  stream_.read(samples.data(), kRecordFrames);
  return samples;
}

std::vector<int16_t> AlertRecorder::pass(const std::string& channel) {
  std::vector<int16_t> joined;
  for (long long i = 0, n = record_reads(kPassSeconds); i < n; ++i) {
    auto read = read_once();
    joined.insert(joined.end(), read.begin(), read.end());
  }
  return select_channel(joined, channel);
}

void AlertRecorder::playback_rule(const RecordingPlan& plan, const std::vector<int16_t>& read) {
  if (!plan.playback) return;
  const long long holder = token_.load();
  // When another tone set holds the token, this chunk is not echoed. The frame count below is the
  // number of interleaved samples divided by the channel count.
  if (holder != kNoPlayback && holder != plan.toneset_index) return;
  stream_.write(read.data(), read.size() / stream_.channels());
  token_.store(plan.toneset_index);
}

void AlertRecorder::restart_and_delay(const RecordingPlan& plan) {
  print("delay timer " + plan.description + " " + display_time(clock_.now()));
  stream_.stop();
  stream_.start();
  const double now = clock_.now();
  print(plan.record_delay.text());
  // This value is only logged: the delay left after the time already spent since the alert. The
  // wait below still runs the full record_delay from now.
  print(double_text(plan.record_delay.as_double() - (now - plan.alert_time)));
  print(double_text(now));
  print(double_text(plan.alert_time));

  const double delay_start = clock_.now();
  while (clock_.now() - delay_start < plan.record_delay.as_double()) pass(plan.audio_channel);
  print("delay done " + plan.description + " " + display_time(clock_.now()));
}

std::vector<int16_t> AlertRecorder::record(const RecordingPlan& plan) {
  try {
    return record_unguarded(plan);
  } catch (...) {
    token_.store(kNoPlayback);
    throw;
  }
}

std::vector<int16_t> AlertRecorder::record_unguarded(const RecordingPlan& plan) {
  print("waiting for audio " + plan.description + " " + display_time(clock_.now()));
  print("threshold value: " + double_text(plan.audio_threshold));
  // Waits at most 50 passes, about 10 seconds of audio, for a pass above the threshold; if none
  // comes, recording starts anyway.
  for (int i = 0; i < kWaitForAudioPasses; ++i) {
    if (static_cast<double>(largest_sample(pass(plan.audio_channel))) > plan.audio_threshold) {
      print("threshold exceeded");
      break;
    }
  }

  print("recording audio " + plan.description + " " + display_time(clock_.now()));
  std::vector<int16_t> buffer;
  long long n = record_reads(plan.record_seconds);
  // Pages that joined before now are covered by the whole recording.
  size_t pages = group_.pages ? group_.pages() : 1;
  // Each tone set joins a group at most once (it stays out of detection until
  // the group is dispatched), so the extensions below are bounded.
  auto extend = [&](long long from) {
    const double seconds =
        std::max(plan.record_seconds, group_.record_seconds ? group_.record_seconds() : 0.0);
    // n only ever grows. For example, with record_seconds 30, a group time of 45 and a join at
    // read 99, n becomes at least 100 + record_reads(45).
    n = std::max(n, from + record_reads(seconds));
    print("a page joined the alert group - recording on to iterations: " + std::to_string(n));
  };
  print("iterations: " + std::to_string(n));
  long long i = 0;
  for (;;) {
    for (; i < n; ++i) {
      auto read = read_once();
      buffer.insert(buffer.end(), read.begin(), read.end());
      if (const size_t now = group_.pages ? group_.pages() : pages; now > pages) {
        pages = now;
        extend(i + 1);
      }
      playback_rule(plan, read);
    }

    // The token is released before the release phase, so chunks read there are echoed only if no
    // other tone set claims the token first.
    token_.store(kNoPlayback);
    print("Waiting for Silence " + plan.description + " " + display_time(clock_.now()));
    int quiet = 0;
    int passes = 0;
    // Each step reads two chunks and keeps both, but only the second is tested. The wait ends
    // after release_time*5 quiet steps in a row, and any loud step starts the count over.
    while (quiet < plan.release_time * 5 && passes < kReleasePassLimit) {
      std::vector<int16_t> second;
      for (int r = 0; r < 2; ++r) {
        auto read = read_once();
        playback_rule(plan, read);
        buffer.insert(buffer.end(), read.begin(), read.end());
        if (r == 1) second = std::move(read);
      }
      if (std::llabs(largest_sample(second)) < plan.audio_threshold)
        ++quiet;
      else
        quiet = 0;
      ++passes;
    }
    // A page that joined during the release phase has its message still to come.
    if (!group_.close || group_.close(pages)) break;
    // Without a pages callback, the count is taken to have grown by one. Extending from i, which
    // equals n here, records another full span followed by another release phase.
    pages = group_.pages ? group_.pages() : pages + 1;
    extend(i);
  }
  print("Done recording " + plan.description + " " + display_time(clock_.now()));
  token_.store(kNoPlayback);
  return select_channel(buffer, plan.audio_channel);
}

}  // namespace halvik
