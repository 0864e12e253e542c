#include "notify/kelo_pager_groups.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/settings_file.h"
#include "base/text_form.h"
#include "notify/kelo_client.h"

namespace halvik {

namespace {

using nlohmann::json;

// A member value as the text written to tones.cfg.
std::string member_text(const json& group, const char* member) {
  const json& value = group.at(member);
  switch (value.type()) {
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return value.dump();
    case json::value_t::number_float:
      return double_text(value.get<double>());
    case json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case json::value_t::null:
      return "None";
    default:
      throw KeloError(std::string("the pager group member ") + member +
                      " is neither a text, a number, true, false nor null");
  }
}

}  // namespace

void add_pager_group(SettingsFile& tones, const json& group, PagerGroupNumbers& numbers) {
  if (!group.is_object()) throw KeloError("a pager group is not an object");
  const json& type = group.at("type");
  bool ab = type.is_string() && type.get<std::string>() == "ab tone";
  std::string section = ab ? "Tone" + std::to_string(numbers.two_tone++)
                           : "Longtone" + std::to_string(numbers.long_tone++);
  tones.add_section(section);
  auto copy = [&](const char* key, const char* member) {
    tones.set(section, key, member_text(group, member));
  };
  if (ab) {
    for (const char* key : {"atone", "atonelength", "btone", "btonelength", "gaplength"})
      copy(key, key);
  } else {
    for (const char* key : {"longtone", "longtonelength"}) copy(key, key);
  }
  copy("description", "name");
  copy("kelo_tone_id", "_id");
  copy("kelo_subscriber_id", "subscriberId");
  for (const char* key :
       {"tone_tolerance", "release_time", "record_seconds", "playback_during_record",
        "ignore_after", "record_delay", "post_email_command", "alert_command"})
    copy(key, key);
}

double polling_minutes(const json& key_value) {
  std::optional<double> seconds;
  if (key_value.is_number())
    seconds = key_value.get<double>();
  else if (key_value.is_string())
    seconds = parse_double(key_value.get<std::string>());
  if (!seconds) throw KeloError("the Kelo polling interval is not a number: " + key_value.dump());
  return *seconds / 60;
}

}  // namespace halvik
