#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_input.h"
#include "audio/raw_stream_origin.h"
#include "audio/shared_input.h"
#include "base/config.h"
#include "station/health_monitor.h"
#include "station/receivers_config.h"

namespace halvik {

// One receiver of receivers.cfg as the station runs it: its settings, the
// sound of its channel, and what the GUI and the health checks read of it.
// Made at start-up and kept for the life of the process, so alert workers
// hold a plain pointer to the receiver that heard their page.
struct Receiver {
  Receiver(ReceiverConfig config_, double start)
      : config(std::move(config_)), health(start, config.name) {}

  const std::string& name() const { return config.name; }
  // Its own audio_threshold where it has one, else config.cfg's.
  double audio_threshold(const Config& station) const {
    return config.audio_threshold ? *config.audio_threshold : station.audio_threshold.as_double();
  }

  ReceiverConfig config;
  // The input it shares with the other receivers of the same source.
  std::shared_ptr<SharedInput> input;
  // Mono sound of this receiver's channel alone: its detection stream and
  // its alerts' recordings are opened here.
  std::shared_ptr<AudioBackend> audio;
  // The open detection stream; only the receiver's detection thread touches it.
  std::unique_ptr<AudioInput> stream;
  // Stuck audio, clipping and a lost input of this receiver (pages and test
  // pages are watched by the station's monitor).
  HealthMonitor health;
  // The latest block's level and frequency estimate, and whether the input
  // is lost now: for the GUI and /status.json.
  std::atomic<long long> level{0};
  std::atomic<double> freq{0};
  std::atomic<bool> lost{false};
};

// Where the sound of each kind of input comes from; tests hand their own.
struct ReceiverSourceParts {
  // A sound card input by device number, opened with `channels` channels.
  std::function<std::shared_ptr<AudioBackend>(int device)> device;
  std::function<std::shared_ptr<AudioBackend>(const std::filesystem::path& file)> file;
  std::function<std::shared_ptr<AudioBackend>(const RawStreamOrigin& origin)> raw;
  // Whether a device number names an input device of this system.
  std::function<bool(int device)> device_exists;
};

struct ReceiversMade {
  std::vector<std::unique_ptr<Receiver>> receivers;
  // One line per receiver left out, naming it and why.
  std::vector<std::string> problems;
};

// The receivers of `configs`: one input is opened per device, file or raw
// stream, and split into the channels its receivers take, so two receivers
// on the left and right of one stereo card share one stream. A receiver
// whose device does not exist is left out with a line.
ReceiversMade make_receivers(const std::vector<ReceiverConfig>& configs,
                             const ReceiverSourceParts& parts, double now);

}  // namespace halvik
