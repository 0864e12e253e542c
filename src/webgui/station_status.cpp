/*
 * Builds the status JSON from the settings read once and the station's live parts: active
 * conditions, the input's level, each receiver, the newest recent page and the outbox count.
 * ordered_json keeps keys in insertion order, so "conditions", collected first, still appears
 * after "last_page".
 */
#include "webgui/station_status.h"

#include <nlohmann/json.hpp>

#include "base/local_time.h"
#include "station/station.h"
#include "station/station_health.h"

namespace halvik {

std::string station_status_json(Station& station, const std::string& version) {
  using nlohmann::ordered_json;
  const auto config = station.settings.get();
  ordered_json status;
  status["station"] = config->instance_id;
  status["version"] = version;
  status["time"] = iso8601_time(station.clock.now());

  bool lost = false;
  ordered_json conditions = ordered_json::array();
  for (const ActiveCondition& active : active_conditions(station)) {
    // Only an input_lost condition naming no receiver marks the main input lost; a receiver's loss
    // shows in its own entry.
    if (active.condition == HealthCondition::input_lost && active.receiver.empty()) lost = true;
    ordered_json c;
    c["condition"] = condition_id(active.condition);
    if (!active.tone_set.empty()) c["tone_set"] = active.tone_set;
    if (!active.receiver.empty()) c["receiver"] = active.receiver;
    c["text"] = active.text;
    conditions.push_back(std::move(c));
  }
  status["input"] = {{"device_index", config->input_device_index},
                     {"level", station.max_audio_level.load()},
                     {"lost", lost}};
  // A station of several receivers: each one's input as it stands.
  if (!station.receivers.empty()) {
    ordered_json receivers = ordered_json::array();
    for (const auto& receiver : station.receivers)
      receivers.push_back({{"name", receiver->name()},
                           {"input", receiver->config.input.text},
                           {"channel", receiver->config.channel},
                           {"level", receiver->level.load()},
                           {"frequency", receiver->freq.load()},
                           {"lost", receiver->lost.load()}});
    status["receivers"] = std::move(receivers);
  }

  const auto recent = station.alerts.recent_pages();
  if (recent.empty()) {
    // Null rather than a missing key, so readers always find "last_page".
    status["last_page"] = nullptr;
  } else {
    // recent_pages lists the newest first, so front() is the last page.
    const AlertEntry& page = recent.front().entry;
    status["last_page"] = {{"tone_set", page.toneset},
                           {"description", page.description},
                           {"time", iso8601_time(page.alert_time)},
                           {"epoch", page.alert_time}};
  }
  status["conditions"] = std::move(conditions);
  status["pending_deliveries"] = station.outbox.pending_count();
  // Indent -1 gives one compact line; error_handler_t::replace puts U+FFFD in place of invalid
  // UTF-8 in names or texts instead of throwing.
  return status.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace halvik
