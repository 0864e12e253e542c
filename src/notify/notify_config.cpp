#include "notify/notify_config.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/logger.h"
#include "base/settings_table.h"
#include "base/text.h"
#include "base/text_form.h"

namespace halvik {

namespace {

// The keys of one section as written; checked and turned into a
// ChannelConfig once read. All text, so that a value that is there but
// wrong (port = 18830000, tls = yes) is refused instead of quietly taking
// the default.
struct ChannelKeys {
  std::string type;
  std::string tone_sets = "*";
  std::string events = "page, recording";
  std::string url, secret;
  std::string host, port = "1883", user, password, tls = "0", topic = "halvik", ha_discovery = "0";
  std::string urls, attach;
};

bool is_webhook(const ChannelKeys& k) {
  return lowercase(trim(k.type)) == "webhook";
}
bool is_mqtt(const ChannelKeys& k) {
  return lowercase(trim(k.type)) == "mqtt";
}
bool is_apprise(const ChannelKeys& k) {
  return lowercase(trim(k.type)) == "apprise";
}

using K = FieldKind;

// The keys of notify.cfg; a type's own keys only in a section of that type.
// The file is only read, never stored. A required key that is empty is
// refused when checked, as one that is missing.
const SettingField<ChannelKeys> kChannelFields[] = {
    {.key = "type", .kind = K::text, .member = &ChannelKeys::type, .required = true},
    {.key = "tone_sets",
     .kind = K::text,
     .member = &ChannelKeys::tone_sets,
     .empty_is_default = true},
    {.key = "events", .kind = K::text, .member = &ChannelKeys::events, .empty_is_default = true},
    {.key = "url",
     .kind = K::text,
     .member = &ChannelKeys::url,
     .required = true,
     .applies = is_webhook},
    {.key = "secret", .kind = K::text, .member = &ChannelKeys::secret, .applies = is_webhook},
    {.key = "host",
     .kind = K::text,
     .member = &ChannelKeys::host,
     .required = true,
     .applies = is_mqtt},
    {.key = "port",
     .kind = K::text,
     .member = &ChannelKeys::port,
     .empty_is_default = true,
     .applies = is_mqtt},
    {.key = "user", .kind = K::text, .member = &ChannelKeys::user, .applies = is_mqtt},
    {.key = "password", .kind = K::text, .member = &ChannelKeys::password, .applies = is_mqtt},
    {.key = "tls",
     .kind = K::text,
     .member = &ChannelKeys::tls,
     .empty_is_default = true,
     .applies = is_mqtt},
    {.key = "topic",
     .kind = K::text,
     .member = &ChannelKeys::topic,
     .empty_is_default = true,
     .applies = is_mqtt},
    {.key = "ha_discovery",
     .kind = K::text,
     .member = &ChannelKeys::ha_discovery,
     .empty_is_default = true,
     .applies = is_mqtt},
    {.key = "urls",
     .kind = K::text,
     .member = &ChannelKeys::urls,
     .required = true,
     .applies = is_apprise},
    {.key = "attach", .kind = K::text, .member = &ChannelKeys::attach, .applies = is_apprise},
};

// Why a section is refused: the key at fault and what is wrong with it,
// never a value that could be a secret.
struct Refusal : std::invalid_argument {
  Refusal(std::string key_, const std::string& problem)
      : std::invalid_argument(problem), key(std::move(key_)) {}
  std::string key;
};

// The length of "scheme://" at the start of `text`, or 0 when it does not
// start so (a scheme: a letter, then letters, digits, "+", "-" or ".").
size_t scheme_length(std::string_view text) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto scheme_char = [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  if (text.empty() || !letter(text[0])) return 0;
  size_t n = 1;
  while (n < text.size() && scheme_char(text[n])) ++n;
  return text.substr(n, 3) == "://" ? n + 3 : 0;
}

bool has_control_or_space(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

// Apprise URLs apart by white space, or by a comma right before the next
// "scheme://": a comma inside a URL (mailto://...?to=a@x.org,b@y.org) stays.
std::vector<std::string> split_apprise_urls(std::string_view text) {
  std::vector<std::string> urls;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (is_white_space(text[at]) || text[at] == ',')) ++at;
    size_t end = at;
    while (end < text.size() && !is_white_space(text[end]) &&
           !(text[end] == ',' && scheme_length(trim_start(text.substr(end + 1))) > 0))
      ++end;
    std::string_view url = text.substr(at, end - at);
    while (!url.empty() && url.back() == ',') url.remove_suffix(1);
    if (!url.empty()) urls.emplace_back(url);
    at = end;
  }
  return urls;
}

std::optional<bool> zero_or_one(std::string_view text) {
  text = trim(text);
  if (text == "0") return false;
  if (text == "1") return true;
  return std::nullopt;
}

// The channel's own word on its settings ("key: why"), so that no section is
// taken that the channel would refuse when it is built.
void check_channel_problem(const std::string& problem) {
  if (problem.empty()) return;
  const size_t colon = problem.find(": ");
  throw Refusal{problem.substr(0, colon),
                colon == std::string::npos ? problem : problem.substr(colon + 2)};
}

void check_given(std::string_view value, const char* key) {
  if (trim(value).empty()) throw Refusal{key, "missing"};
}

ChannelType type_of(const ChannelKeys& keys) {
  check_given(keys.type, "type");
  if (is_webhook(keys)) return ChannelType::webhook;
  if (is_mqtt(keys)) return ChannelType::mqtt;
  if (is_apprise(keys)) return ChannelType::apprise;
  throw Refusal{"type", "\"" + std::string(trim(keys.type)) + "\" is not webhook, mqtt or apprise"};
}

WebhookChannel webhook_of(const ChannelKeys& keys) {
  check_given(keys.url, "url");
  const std::string_view url = trim(keys.url);
  const std::string scheme = lowercase(url.substr(0, scheme_length(url)));
  if (scheme != "http://" && scheme != "https://")
    throw Refusal{"url", "not an http:// or https:// URL"};
  if (url.size() == scheme.size() || url[scheme.size()] == '/' || has_control_or_space(url))
    throw Refusal{"url", "not an http:// or https:// URL"};
  return {.url = std::string(url), .secret = keys.secret};
}

MqttSettings mqtt_of(const ChannelKeys& keys) {
  MqttSettings mqtt;
  check_given(keys.host, "host");
  mqtt.host = trim(keys.host);
  if (has_control_or_space(mqtt.host) || mqtt.host.find('/') != std::string::npos)
    throw Refusal{"host", "not a host name or address"};
  const auto port = parse_int(trim(keys.port));
  if (!port || *port < 1 || *port > 65535) throw Refusal{"port", "not a port number (1-65535)"};
  mqtt.port = static_cast<int>(*port);
  mqtt.user = keys.user;
  mqtt.password = keys.password;
  const auto tls = zero_or_one(keys.tls);
  if (!tls) throw Refusal{"tls", "not 0 or 1"};
  mqtt.tls = *tls;
  const auto discovery = zero_or_one(keys.ha_discovery);
  if (!discovery) throw Refusal{"ha_discovery", "not 0 or 1"};
  mqtt.ha_discovery = *discovery;
  mqtt.topic = trim(keys.topic);
  // The station's topics are published to, and a publish topic holds no
  // wildcard.
  if (mqtt.topic.find_first_of("+#") != std::string::npos || has_control_or_space(mqtt.topic))
    throw Refusal{"topic", "holds a wildcard (+ or #), a space or a control character"};
  check_channel_problem(mqtt_settings_problem(mqtt));
  return mqtt;
}

AppriseSettings apprise_of(const ChannelKeys& keys) {
  AppriseSettings apprise;
  check_given(keys.urls, "urls");
  apprise.urls = split_apprise_urls(keys.urls);
  const std::string attach = lowercase(trim(keys.attach));
  if (attach != "" && attach != "mp3") throw Refusal{"attach", "not mp3 or empty"};
  apprise.attach_mp3 = attach == "mp3";
  check_channel_problem(apprise_settings_problem(apprise));
  return apprise;
}

std::vector<std::string> tone_sets_of(std::string_view text) {
  std::vector<std::string> names;
  for (auto name : list_items(text)) {
    if (name == "*") return {};  // every tone set, whatever else is listed
    names.emplace_back(name);
  }
  if (names.empty()) throw Refusal{"tone_sets", "names no tone set (\"*\" for every one)"};
  return names;
}

std::vector<std::string> events_of(std::string_view text) {
  std::vector<std::string> events;
  for (auto item : list_items(text)) {
    const std::string event = lowercase(item);
    if (event != kPageEvent && event != kRecordingEvent && event != kHealthEvent)
      throw Refusal{"events", "\"" + event + "\" is not page, recording or health"};
    if (std::find(events.begin(), events.end(), event) == events.end()) events.push_back(event);
  }
  if (events.empty()) throw Refusal{"events", "names no event"};
  return events;
}

// A value that is there but cannot be read (a lone "%") would otherwise
// quietly take the default, and a `secret` lost so sends unsigned.
void check_readable(const SettingsFile& settings, const std::string& section,
                    const ChannelKeys& keys) {
  for (const auto& row : kChannelFields) {
    if (row.applies && !row.applies(keys)) continue;
    if (!settings.has_key(section, row.key)) continue;
    try {
      settings.get(section, row.key);
    } catch (const SettingsError&) {
      throw Refusal{row.key, "cannot be read (write a \"%\" as \"%%\")"};
    }
  }
}

ChannelConfig channel_of(const SettingsFile& settings, const std::string& section) {
  ChannelKeys keys;
  try {
    read_fields(settings, section, kChannelFields, keys);
  } catch (const RequiredFieldError& e) {
    // The file's own message may quote the value.
    throw Refusal{e.key, settings.has_key(section, e.key) ? "cannot be read" : "missing"};
  }
  check_readable(settings, section, keys);
  ChannelConfig channel;
  channel.name = section;
  channel.type = type_of(keys);
  channel.tone_sets = tone_sets_of(keys.tone_sets);
  channel.events = events_of(keys.events);
  switch (channel.type) {
    case ChannelType::webhook:
      channel.webhook = webhook_of(keys);
      break;
    case ChannelType::mqtt:
      channel.mqtt = mqtt_of(keys);
      break;
    case ChannelType::apprise:
      channel.apprise = apprise_of(keys);
      break;
  }
  return channel;
}

// A misspelt key (`secrte`) would quietly drop what it was meant to set.
void report_unknown_keys(const SettingsFile& settings, const std::string& section) {
  for (const auto& entry : settings.entries(section)) {
    const std::string& key = entry.first;
    const bool known = std::any_of(std::begin(kChannelFields), std::end(kChannelFields),
                                   [&](const auto& row) { return key == row.key; });
    if (!known)
      print("notify.cfg: channel [" + section + "]: key \"" + key +
            "\" is not a notify.cfg key - ignored");
  }
}

}  // namespace

const char* channel_type_name(ChannelType type) {
  switch (type) {
    case ChannelType::webhook:
      return "webhook";
    case ChannelType::mqtt:
      return "mqtt";
    case ChannelType::apprise:
      return "apprise";
  }
  return "";
}

std::vector<ChannelConfig> notify_channels(const SettingsFile& settings) {
  std::vector<ChannelConfig> channels;
  for (const auto& section : settings.sections()) {
    report_unknown_keys(settings, section);
    try {
      channels.push_back(channel_of(settings, section));
    } catch (const Refusal& r) {
      print("notify.cfg: channel [" + section + "] refused - key \"" + r.key + "\": " + r.what());
    }
  }
  return channels;
}

std::vector<ChannelConfig> read_notify_config(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return {};
  SettingsFile settings;
  try {
    settings = SettingsFile::read(file);
  } catch (const SettingsError&) {
    // The parser's message quotes the file's lines, which may hold secrets.
    print("notify.cfg is not a valid settings file - no notification channels");
    return {};
  }
  return notify_channels(settings);
}

bool wants(const ChannelConfig& channel, std::string_view tone_set, std::string_view event) {
  if (std::find(channel.events.begin(), channel.events.end(), event) == channel.events.end())
    return false;
  return tone_set.empty() || channel.tone_sets.empty() ||
         std::find(channel.tone_sets.begin(), channel.tone_sets.end(), tone_set) !=
             channel.tone_sets.end();
}

}  // namespace halvik
