/*
 * Reads the main loop's detection blocks and keeps the sound input usable. DetectionStream takes
 * each part of its source (backend, stream slot, channel, health monitor) from a receiver's
 * DetectionSource or, where that is unset, from the station. It reopens the stream when the
 * channel count no longer fits. After a failed open or read it marks the input lost, reports that
 * once to the health monitor, metrics and log, and retries no sooner than retry_interval_ later.
 * start_audio_stream is the single open of the station's own input.
 */
#include "station/detection_stream.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "audio/record.h"
#include "base/logger.h"
#include "station/station.h"

namespace halvik {

namespace {

// One decimal place for the log lines: the default retry interval of 2 prints as 2.0, and an
// outage of 12.34 s as 12.3.
std::string seconds_text(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", seconds);
  return buf;
}

// Closes the station's detection stream and opens a new one; throws on failure.
void reopen_detection_stream(Station& station) {
  // The old stream is dropped before the open, so a throwing open leaves the station with no
  // detection stream rather than the previous one.
  station.detection_stream.reset();
  if (!station.audio) throw AudioError("no audio source");
  station.detection_stream =
      station.audio->open_input(channels_for(station.settings.get()->audio_channel));
}

}  // namespace

// Every std::exception from the reopen is caught and printed here, so callers see only the bool.
bool start_audio_stream(Station& station) {
  try {
    reopen_detection_stream(station);
    return true;
  } catch (const std::exception& e) {
    print_trace("start_audio_stream", e);
    return false;
  }
}

DetectionStream::DetectionStream(Station& station, DetectionSource source, double retry_interval)
    : station_(station), source_(std::move(source)), retry_interval_(retry_interval) {}

// Each accessor uses the source's member when it is set (a non-null pointer or a non-empty
// channel) and the station's otherwise, so a default DetectionSource reads the station's input.
AudioBackend* DetectionStream::audio() const {
  return source_.audio ? source_.audio : station_.audio.get();
}

// Returns a reference, so reset and assignment in read_block change the owning pointer itself, the
// receiver's or Station::detection_stream.
std::unique_ptr<AudioInput>& DetectionStream::stream() const {
  return source_.stream ? *source_.stream : station_.detection_stream;
}

HealthMonitor& DetectionStream::health() const {
  return source_.health ? *source_.health : station_.health;
}

// Read on every call, so a changed audio_channel takes effect on the next read_block.
std::string DetectionStream::channel() const {
  return source_.channel.empty() ? station_.settings.get()->audio_channel : source_.channel;
}

// Runs once per loss: while lost_ is set, later failures only move next_attempt_, so the monitor,
// metric and log see the time of the first failure.
void DetectionStream::lose(double now) {
  if (lost_) return;
  lost_ = true;
  lost_since_ = now;
  health().on_input(health_settings(*station_.settings.get()), now, false);
  station_.metrics.input_lost();
  print("Audio input lost" + on_label() + " - trying to reopen the audio device every " +
        seconds_text(retry_interval_) + " s");
}

bool DetectionStream::read_block(std::vector<int16_t>& block) {
  block.clear();
  Clock& clock = station_.clock;
  const auto config = station_.settings.get();
  const std::string channel = this->channel();
  auto& stream = this->stream();

  // next_attempt_ is zeroed so that the reopen below happens in this same call instead of after a
  // retry delay.
  if (stream && stream->channels() != channels_for(channel)) {
    print("audio_channel is " + channel + " - reopening the audio stream with " +
          std::to_string(channels_for(channel)) + " channel(s)");
    stream.reset();
    next_attempt_ = 0;
  }

  // Without a stream, a call before next_attempt_ sleeps the rest of the wait or one block's time,
  // whichever is shorter, and returns no block.
  if (!stream) {
    const double now = clock.now();
    if (now < next_attempt_) {
      clock.sleep(std::min(next_attempt_ - now, kBlockSeconds));
      return false;
    }
    try {
      stream.reset();
      if (!audio()) throw AudioError("no audio source");
      stream = audio()->open_input(channels_for(channel));
    } catch (const std::exception& e) {
      // Only the first failed open of a loss prints its trace; the flag is reset when blocks flow
      // again.
      if (!open_failure_logged_) {
        print_trace("start_audio_stream" + on_label(), e);
        open_failure_logged_ = true;
      }
      lose(now);
      // Counted from the end of the attempt: a sound system that takes seconds
      // to refuse must not turn every pass into another attempt.
      next_attempt_ = clock.now() + retry_interval_;
      clock.sleep(std::min(retry_interval_, kBlockSeconds));
      return false;
    }
  }

  try {
    block = record(*stream, 0.2, channel);
    station_.metrics.input_overflows(stream->take_overflows());
    // The first good block after a loss logs how long the input was gone, counted from
    // lost_since_, and reports it present again.
    if (lost_) {
      lost_ = false;
      open_failure_logged_ = false;
      print("Audio input is back" + on_label() + " after " +
            seconds_text(clock.now() - lost_since_) + " s");
      health().on_input(health_settings(*config), clock.now(), true);
    }
    return true;
  } catch (const std::exception& e) {
    // A failed read closes the stream so that the next call takes the open path; this branch does
    // not sleep, and the next call waits out next_attempt_.
    const double now = clock.now();
    if (!lost_) print_trace("record" + on_label(), e);
    lose(now);
    stream.reset();
    next_attempt_ = now + retry_interval_;
    return false;
  }
}

}  // namespace halvik
