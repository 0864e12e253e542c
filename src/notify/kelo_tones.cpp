#include "notify/kelo_tones.h"

#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/config.h"
#include "base/logger.h"
#include "base/settings_file.h"
#include "base/text_form.h"
#include "detect/station.h"
#include "detect/tone_loader.h"
#include "notify/kelo_client.h"

namespace halvik {

namespace {

using nlohmann::json;

// Two updates may overlap (start-up or a settings save, and the main loop's
// worker); their fetches and writes of tones.cfg run one after the other.
std::mutex update_mutex;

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

// Adds one pager group as the next section of `tones`.
void add_group(SettingsFile& tones, const json& group, int& two_tone, int& long_tone) {
  if (!group.is_object()) throw KeloError("a pager group is not an object");
  const json& type = group.at("type");
  bool ab = type.is_string() && type.get<std::string>() == "ab tone";
  std::string section =
      ab ? "Tone" + std::to_string(two_tone++) : "Longtone" + std::to_string(long_tone++);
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

// The polling seconds as minutes.
double polling_minutes(const json& key_value) {
  std::optional<double> seconds;
  if (key_value.is_number())
    seconds = key_value.get<double>();
  else if (key_value.is_string())
    seconds = parse_double(key_value.get<std::string>());
  if (!seconds) throw KeloError("the Kelo polling interval is not a number: " + key_value.dump());
  return *seconds / 60;
}

// Steps 1 to 5; `result` keeps the service result for the error lines.
void fetch_and_write(Station& station, std::optional<std::string>& result, bool& have_result) {
  std::string api_key = station.settings.get()->kelo_api_key;
  result = run_query(kelo_tones_document(), api_key);
  have_result = true;
  if (!result) throw KeloError("no reply from Kelo");
  json reply = json::parse(*result);
  const json& data = reply.at("data");

  double minutes = polling_minutes(data.at("getHVKSetting").at("keyValue"));
  if (!std::isfinite(minutes) || minutes <= 0) {
    // Zero or less would start a tone update on every pass of the main loop.
    print("Kelo polling interval " + data.at("getHVKSetting").at("keyValue").dump() +
          " refused; update_interval stays " + station.settings.get()->update_interval.text());
  } else if (minutes != station.settings.get()->update_interval.as_double()) {
    station.settings.update([&](Config& c) { c.update_interval = Number(minutes); });
    write_config(station.path("config.cfg"), *station.settings.get());
  }

  SettingsFile tones;
  int two_tone = 1, long_tone = 1;
  const json& groups = data.at("getMutualPagerGroupsList");
  if (!groups.is_array()) throw KeloError("the Kelo pager group list is not a list");
  for (const json& group : groups) {
    add_group(tones, group, two_tone, long_tone);
    tones.write(station.path("tones.cfg"));
  }
  print("succesfully updated tone info from Kelo");
}

}  // namespace

void kelo_updatetones(Station& station) {
  {
    std::lock_guard lock(update_mutex);
    std::optional<std::string> result;
    bool have_result = false;
    try {
      fetch_and_write(station, result, have_result);
    } catch (...) {
      print("error while updating tone info from Kelo");
      if (have_result) print(kelo_result_text(result));
      print_trace("kelo_updatetones", std::current_exception());
    }
  }
  readtones(station);
}

void updatetones(Station& station) {
  if (!station.settings.get()->kelo_api_key.empty())
    kelo_updatetones(station);
  else
    readtones(station);
}

}  // namespace halvik
