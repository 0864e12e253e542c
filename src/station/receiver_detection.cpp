/*
 * Runs one receiver's tone detection on a thread of its own: start launches run, stop sets a flag
 * and joins, and the destructor calls stop. run reads blocks from the receiver's audio and stores
 * the level and lost state that others read. It feeds each block to both the long-tone and the
 * short-tone detector, then updates the receiver's health and the station metrics. Both detectors
 * report through one callback that logs the match and then calls on_match.
 */
#include "station/receiver_detection.h"

#include <exception>
#include <vector>

#include "audio/audio_format.h"
#include "base/logger.h"
#include "detect/short_tone_detector.h"
#include "detect/tone_detector.h"
#include "station/detection_stream.h"
#include "station/station.h"

namespace halvik {

ReceiverDetection::ReceiverDetection(
    Station& station, Receiver& receiver,
    std::function<void(const std::string& toneset, Receiver& receiver)> on_match)
    : station_(station), receiver_(receiver), on_match_(std::move(on_match)) {}

ReceiverDetection::~ReceiverDetection() {
  stop();
}

void ReceiverDetection::start() {
  thread_ = std::thread([this] { run(); });
}

void ReceiverDetection::stop() {
  // The flag is checked once per loop turn, so join waits for the block being read to finish.
  stop_ = true;
  // joinable lets stop run when start never ran, or a second time, as from the destructor after an
  // explicit stop.
  if (thread_.joinable()) thread_.join();
}

void ReceiverDetection::run() {
  const ReceiverConfig& config = receiver_.config;
  DetectionStream stream(
      station_, DetectionSource{receiver_.audio.get(), &receiver_.stream, "mono", &receiver_.health,
                                "on receiver " + config.name});
  DetectorContext context(station_.settings, station_.tones, station_.clock, receiver_.freq);
  // The receiver's own overrides replace the station's values in this context; the tone sets limit
  // what both detectors look for.
  context.tone_offset = config.tone_offset;
  context.audio_threshold = config.audio_threshold;
  context.tone_sets = config.tone_sets;
  ToneDetector detector(context, {.take_out_on_match = true});
  // Selcall, DTMF, hi-low and pulsed sets: short tones on the same blocks,
  // quiet ones too (the gaps between the tones belong to the page).
  ShortToneDetector short_tones(context, {.print_found_lines = true, .take_out_on_match = true});
  auto heard = [this](const std::string& toneset) {
    print("Tone set " + toneset + " heard on receiver " + receiver_.name());
    if (on_match_) on_match_(toneset, receiver_);
  };
  detector.on_match = heard;
  short_tones.on_match = heard;
  std::vector<int16_t> block;
  block.reserve(4096);
  while (!stop_) {
    try {
      const bool have_block = stream.read_block(block);
      // lost is stored even when no block came, so a lost input shows at once; continue then goes
      // back to the stop check.
      receiver_.lost = stream.lost();
      if (!have_block) continue;
      const long long level = block_level(block);
      receiver_.level = level;
      detector.analyse(block, level);
      short_tones.analyse(block);
      // The receiver's own health: stuck audio and clipping of its channel.
      const auto settings = station_.settings.get();
      // A block is loud when its level exceeds the receiver's threshold, or config.cfg's when it
      // has none; a level of 1200 against a threshold of 1000 counts as loud.
      const bool loud = static_cast<double>(level) > receiver_.audio_threshold(*settings);
      receiver_.health.on_block(health_settings(*settings), station_.clock.now(), loud,
                                full_scale_samples(block, level), block.size());
      station_.metrics.block(loud);
    } catch (...) {
      // One bad block must not end a receiver's listening.
      print_trace("receiver " + receiver_.name(), std::current_exception());
      // Waiting one block's time keeps a read that fails at once from spinning the thread.
      station_.clock.sleep(kBlockSeconds);
    }
  }
}

}  // namespace halvik
