/*
 * Builds the running receivers from their configs, so that all receivers naming one source share
 * one opened input. A first pass leaves out receivers whose device number does not exist. It also
 * records, per source, whether any receiver takes a channel other than mono. A second pass opens
 * each source once, with two channels or one, and gives every receiver a reader for its own
 * channel. Each receiver left out becomes one problem line; nothing is thrown to the caller.
 */
#include "station/receiver.h"

#include <map>

#include "audio/shared_input.h"

namespace halvik {

namespace {

// What makes two receivers share one input.
std::string source_key(const ReceiverInput& input) {
  // The key names the kind as well as the place, so device 1 and a file called "1" differ. File
  // paths are normalised, so "a/./b.wav" and "a/b.wav" share one input.
  switch (input.kind) {
    case ReceiverInput::Kind::device:
      return "device:" + std::to_string(input.device);
    case ReceiverInput::Kind::file:
      return "file:" + input.file.lexically_normal().string();
    case ReceiverInput::Kind::raw:
      return "raw:" + input.raw.text();
  }
  return input.text;
}

}  // namespace

ReceiversMade make_receivers(const std::vector<ReceiverConfig>& configs,
                             const ReceiverSourceParts& parts, double now) {
  ReceiversMade made;
  std::vector<const ReceiverConfig*> running;
  // Whether each source is split into left and right.
  std::map<std::string, bool> split;
  for (const ReceiverConfig& config : configs) {
    // Without a device_exists part this check is skipped, and a missing device fails only when it
    // is opened below.
    if (config.input.kind == ReceiverInput::Kind::device && parts.device_exists &&
        !parts.device_exists(config.input.device)) {
      made.problems.push_back("receivers.cfg [" + config.section + "]: input device " +
                              std::to_string(config.input.device) +
                              " does not exist on this system (see --list-devices); receiver " +
                              config.name + " does not run");
      continue;
    }
    running.push_back(&config);
    // One left or right receiver is enough to split the source. Left and right on one card give
    // true; a source with only mono receivers gives false and opens one channel.
    split[source_key(config.input)] |= config.channel != "mono";
  }
  // One shared input per source, opened for the first receiver that names it;
  // null when it cannot be made.
  std::map<std::string, std::shared_ptr<SharedInput>> sources;
  std::map<std::string, std::string> failures;
  for (const ReceiverConfig* config : running) {
    const ReceiverInput& input = config->input;
    const std::string key = source_key(input);
    // Checking failures too means a source that failed is tried only once, and every later
    // receiver on it is refused with the same reason.
    if (!sources.contains(key) && !failures.contains(key)) {
      try {
        std::shared_ptr<AudioBackend> inner;
        switch (input.kind) {
          case ReceiverInput::Kind::device:
            inner = parts.device(input.device);
            break;
          case ReceiverInput::Kind::file:
            inner = parts.file(input.file);
            break;
          case ReceiverInput::Kind::raw:
            inner = parts.raw(input.raw);
            break;
        }
        // split already holds this key, because the first pass entered every running receiver's
        // key.
        sources[key] = std::make_shared<SharedInput>(std::move(inner), split[key] ? 2 : 1);
      } catch (const std::exception& e) {
        failures[key] = e.what();
      }
    }
    if (failures.contains(key)) {
      made.problems.push_back("receivers.cfg [" + config->section + "]: input " + input.text +
                              " cannot be used (" + failures[key] + "); receiver " + config->name +
                              " does not run");
      continue;
    }
    // now is the start time handed to the receiver's health monitor.
    auto receiver = std::make_unique<Receiver>(*config, now);
    receiver->input = sources[key];
    receiver->audio = receiver->input->reader(config->channel);
    made.receivers.push_back(std::move(receiver));
  }
  return made;
}

}  // namespace halvik
