#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings_file.h"
#include "notify/apprise.h"
#include "notify/mqtt_channel.h"

namespace halvik {

// The events a channel can take. A `page` is sent at the match, before the
// recording starts; a `recording` once the recording is converted; `health`
// belongs to the station, not to a tone set.
inline constexpr std::string_view kPageEvent = "page";
inline constexpr std::string_view kRecordingEvent = "recording";
inline constexpr std::string_view kHealthEvent = "health";

enum class ChannelType { webhook, mqtt, apprise };

// "webhook", "mqtt" or "apprise": the channel's `type` as written.
const char* channel_type_name(ChannelType type);

struct WebhookChannel {
  std::string url;     // http:// or https://
  std::string secret;  // the key of the body's HMAC-SHA256; empty: unsigned
};

// One channel of notify.cfg: one section. Only the member of `type` is
// filled; the others keep their defaults.
struct ChannelConfig {
  std::string name;  // the section's name
  ChannelType type = ChannelType::webhook;
  std::vector<std::string> tone_sets;  // tone set section names; empty: every tone set
  std::vector<std::string> events;     // out of kPageEvent, kRecordingEvent, kHealthEvent
  WebhookChannel webhook;
  MqttSettings mqtt;
  AppriseSettings apprise;
};

// The channels of notify.cfg (optional; in the working directory, beside
// tones.cfg but apart from it, so a tone update never touches it). Each
// section is one channel:
//
//   type       webhook, mqtt or apprise (required)
//   tone_sets  "*" for every tone set (the default), or a comma-separated
//              list of tone set section names
//   events     a comma-separated list out of page, recording, health
//              (default "page, recording")
//   webhook    url (required), secret
//   mqtt       host (required), port (1883), user, password, tls (0/1),
//              topic ("halvik"), ha_discovery (0/1)
//   apprise    urls (required: Apprise URLs, apart by white space or by
//              commas before the next "scheme://"), attach ("mp3" or empty)
//
// Values are read as in every settings file, so a "%" is written "%%".
// A section that cannot work (an unknown type or event, a URL of another
// scheme, a required key missing, a value that cannot be read) is refused
// with one log line naming the section and the key, and the other sections
// are returned. A key no channel knows is named in a log line and ignored.
// No log line holds a value of `secret`, `password`, `urls` or `url`. An
// absent file gives no channels and no line; a file that is no settings
// file at all gives no channels and one line.
std::vector<ChannelConfig> read_notify_config(const std::filesystem::path& file);
// The same for a file already parsed.
std::vector<ChannelConfig> notify_channels(const SettingsFile& settings);

// Whether `channel` takes `event` for a page of `tone_set`. An empty
// `tone_set` is an event of the station (health): only `events` counts.
bool wants(const ChannelConfig& channel, std::string_view tone_set, std::string_view event);

}  // namespace halvik
