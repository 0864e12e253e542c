/*
 * Keeps the channels of notify.cfg in force and sends one attempt of a message through a named
 * channel. reload reads the file and the tone sets and re-reads the channel list only when the
 * text changed. It keeps each MQTT connection whose key still matches, and collects the others to
 * be closed after the lock is released. wanting and send copy what they need under the mutex and
 * work on the copies, so a send holds no lock while it talks to a webhook, broker or Apprise.
 * close takes every connection out of the map and closes it; the destructor calls it.
 */
#include "station/notify_channels.h"

#include <utility>

#include "base/files.h"
#include "base/logger.h"
#include "notify/apprise.h"
#include "notify/webhook.h"

namespace halvik {

namespace {

// What an MQTT connection was made from: a change of any of it makes a new one.
std::string mqtt_key(const MqttSettings& s, const std::vector<MqttToneSet>& tone_sets) {
  // A newline follows each field, so a change to any one of them, the password included, gives a
  // different key. reload compares these keys instead of the settings themselves.
  std::string key = s.host + '\n' + std::to_string(s.port) + '\n' + s.user + '\n' + s.password +
                    '\n' + (s.tls ? "1" : "0") + '\n' + s.topic + '\n' +
                    (s.ha_discovery ? "1" : "0");
  // The discovery configs name the tone sets; without discovery they are not used.
  if (s.ha_discovery)
    for (const auto& set : tone_sets) key += '\n' + set.name + '\t' + set.description;
  return key;
}

// The comparison follows order: the same sets listed in another order count as a change, and with
// discovery on that also changes the key and so the connection.
bool same_tone_sets(const std::vector<MqttToneSet>& a, const std::vector<MqttToneSet>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].description != b[i].description) return false;
  return true;
}

}  // namespace

std::string channel_description(const ChannelConfig& channel) {
  std::string where;
  switch (channel.type) {
    case ChannelType::webhook:
      where = webhook_endpoint(channel.webhook.url);
      break;
    case ChannelType::mqtt:
      where = std::string(channel.mqtt.tls ? "mqtts://" : "mqtt://") + channel.mqtt.host + ":" +
              std::to_string(channel.mqtt.port) + " topic " + channel.mqtt.topic;
      break;
    case ChannelType::apprise:
      where = std::to_string(channel.apprise.urls.size()) +
              (channel.apprise.urls.size() == 1 ? " URL" : " URLs");
      break;
  }
  return std::string(channel_type_name(channel.type)) + " " + channel.name + " (" + where + ")";
}

NotifyChannels::~NotifyChannels() {
  close();
}

void NotifyChannels::reload(const std::filesystem::path& file, const std::string& station,
                            const std::vector<MqttToneSet>& tone_sets) {
  std::string text;  // empty: no file, no channels
  try {
    // When read_file gives nothing, text stays empty and is handled below exactly as a zero-length
    // file.
    if (std::optional<std::string> read = read_file(file)) text = std::move(*read);
  } catch (const std::exception& e) {
    print_trace("notify.cfg", e);
    return;  // the channels in force stay
  }
  // Replaced connections are moved here so their shared pointers are dropped after the lock is
  // released. A send that already copied one keeps it alive until that send returns.
  std::vector<std::shared_ptr<MqttChannel>> closing;
  {
    MutexLock hold(mutex_);
    // The first call always gets past this, because text_ starts with no value. Later calls return
    // early, touching no connection, when neither the text nor the tone sets changed.
    if (text_ && *text_ == text && same_tone_sets(tone_sets_, tone_sets)) return;
    const bool file_changed = !text_ || *text_ != text;
    text_ = text;
    tone_sets_ = tone_sets;
    // When only the tone sets changed, channels_ stays as it was and only the MQTT keys are
    // recomputed. Empty text skips read_notify_config and gives no channels.
    if (file_changed)
      channels_ = text.empty() ? std::vector<ChannelConfig>{} : read_notify_config(file);
    // The map is built anew from channels_. Whatever is left in mqtt_ afterwards belongs to
    // sections that were removed, changed, or are no longer MQTT.
    std::map<std::string, Mqtt> kept;
    for (const auto& channel : channels_) {
      if (channel.type != ChannelType::mqtt) continue;
      const std::string key = mqtt_key(channel.mqtt, tone_sets);
      auto old = mqtt_.find(channel.name);
      // A matching key moves the live connection across and erases it from mqtt_, so the closing
      // loop below does not touch it.
      if (old != mqtt_.end() && old->second.key == key) {
        kept.emplace(channel.name, std::move(old->second));
        mqtt_.erase(old);
        continue;
      }
      // A connection that cannot be made is logged and left out of kept. wanting still lists the
      // channel, and send then reports that it has no broker connection.
      try {
        kept.emplace(channel.name,
                     Mqtt{key, std::make_shared<MqttChannel>(channel.mqtt, station, tone_sets)});
      } catch (const std::exception& e) {
        print("notify.cfg: channel " + channel.name + " cannot be used: " + e.what());
      }
    }
    for (auto& [name, old] : mqtt_) closing.push_back(std::move(old.channel));
    mqtt_ = std::move(kept);
    // The list of channels in force is printed only when the file changed, not on a reload caused
    // by the tone sets alone.
    if (file_changed) {
      std::string names;
      for (const auto& channel : channels_)
        names += (names.empty() ? "" : ", ") + channel_description(channel);
      print("notification channels in force: " + (names.empty() ? std::string("none") : names));
    }
  }
  // Closing waits for the broker's answer to "offline": not under the lock.
  closing.clear();
}

std::vector<ChannelTarget> NotifyChannels::wanting(std::string_view tone_set,
                                                   std::string_view event) const {
  MutexLock hold(mutex_);
  std::vector<ChannelTarget> out;
  for (const auto& channel : channels_)
    if (wants(channel, tone_set, event))
      out.push_back({channel.name, channel.type, channel_description(channel)});
  return out;
}

SendResult NotifyChannels::send(ProcessRunner& processes, const std::string& name,
                                const std::string& id, const ChannelMessage& message) const {
  // Copies of the section and of the connection pointer are taken under the lock; the send itself
  // runs without it.
  std::optional<ChannelConfig> channel;
  std::shared_ptr<MqttChannel> mqtt;
  {
    MutexLock hold(mutex_);
    // With duplicate names the last matching section wins, since the loop does not stop at the
    // first.
    for (const auto& c : channels_)
      if (c.name == name) channel = c;
    if (auto it = mqtt_.find(name); it != mqtt_.end()) mqtt = it->second.channel;
  }
  if (!channel) return {0, "the channel " + name + " is no longer in notify.cfg"};
  try {
    switch (channel->type) {
      case ChannelType::webhook:
        // Only a recording event attaches the MP3; a page event passes an empty path.
        return send_webhook(channel->webhook, WebhookDelivery{id, message.json,
                                                              message.event == kRecordingEvent
                                                                  ? message.mp3
                                                                  : std::filesystem::path{}});
      case ChannelType::mqtt:
        if (!mqtt) return {0, "the channel " + name + " has no broker connection"};
        return message.event == kRecordingEvent ? mqtt->publish_recording(message.json)
                                                : mqtt->publish_page(message.json);
      case ChannelType::apprise:
        return send_apprise(
            processes, channel->apprise, message.title, message.body,
            message.event == kRecordingEvent ? message.mp3 : std::filesystem::path{});
    }
  } catch (const std::exception& e) {
    // Turning every exception into a failed result with its message is what keeps send from
    // throwing.
    return {0, e.what()};
  }
  return {0, "unknown channel type"};
}

void NotifyChannels::close() {
  std::map<std::string, Mqtt> closing;
  {
    MutexLock hold(mutex_);
    // Swapping empties mqtt_ at once. A later send through an MQTT channel finds no connection and
    // fails with the no-broker reason. A second close finds the map empty.
    closing.swap(mqtt_);
  }
  for (auto& [name, mqtt] : closing) mqtt.channel->close();
}

}  // namespace halvik
