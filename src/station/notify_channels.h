#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/thread_safety.h"
#include "notify/mqtt_channel.h"
#include "notify/notify_config.h"
#include "notify/send_result.h"

namespace halvik {

// What one event says, the same for every channel that takes it.
struct ChannelMessage {
  std::string event;  // kPageEvent or kRecordingEvent
  std::string json;   // page_event_json or recording_event_json
  // For the push channels: the text e-mail's subject and body.
  std::string title, body;
  // The recording's MP3 (absolute) for a recording event; empty for none.
  std::filesystem::path mp3;
};

// A channel that takes an event, as the outbox names it.
struct ChannelTarget {
  std::string name;  // the notify.cfg section
  ChannelType type = ChannelType::webhook;
  // For log lines and the GUI: the section and where it goes, never a secret
  // (a webhook's scheme, host and port; a broker; the number of push URLs).
  std::string description;
};

// The channels of notify.cfg in force, with the long-lived broker
// connections of the MQTT ones. Thread-safe: the reload runs with the tone
// reload while alert workers and retries send.
class NotifyChannels {
 public:
  NotifyChannels() = default;
  NotifyChannels(const NotifyChannels&) = delete;
  NotifyChannels& operator=(const NotifyChannels&) = delete;
  // Closes the broker connections ("offline").
  ~NotifyChannels();

  // Reads `file` (notify.cfg) when its text changed since the last read, or
  // the tone sets changed (they are Home Assistant's entities): refused
  // sections are logged by the reading, and a line names the channels in
  // force. An MQTT channel whose settings and tone sets stayed keeps its
  // connection; the others are closed. A missing file means no channels.
  void reload(const std::filesystem::path& file, const std::string& station,
              const std::vector<MqttToneSet>& tone_sets) EXCLUDES(mutex_);

  // The channels that take `event` for a page of `tone_set`, in file order.
  std::vector<ChannelTarget> wanting(std::string_view tone_set, std::string_view event) const
      EXCLUDES(mutex_);

  // One attempt of `message` through the channel `name` as it is in force
  // now (so a retry uses a corrected URL or secret). A channel that left
  // notify.cfg fails with a reason saying so. Never throws.
  SendResult send(ProcessRunner& processes, const std::string& name, const std::string& id,
                  const ChannelMessage& message) const EXCLUDES(mutex_);

  // Closes every broker connection; later sends through them fail.
  void close() EXCLUDES(mutex_);

 private:
  struct Mqtt {
    std::string key;  // the settings and tone sets it was made with
    std::shared_ptr<MqttChannel> channel;
  };

  mutable Mutex mutex_;
  std::optional<std::string> text_ GUARDED_BY(mutex_);  // the file as last read; none before
  std::vector<MqttToneSet> tone_sets_ GUARDED_BY(mutex_);
  std::vector<ChannelConfig> channels_ GUARDED_BY(mutex_);
  std::map<std::string, Mqtt> mqtt_ GUARDED_BY(mutex_);  // by section name
};

// Where a channel goes, for log lines: never a secret.
std::string channel_description(const ChannelConfig& channel);

}  // namespace halvik
