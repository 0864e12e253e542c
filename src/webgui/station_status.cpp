#include "webgui/station_status.h"

#include <nlohmann/json.hpp>

#include "base/local_time.h"
#include "station/station.h"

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
  for (const auto& [condition, tone_set] : station.health.active()) {
    if (condition == HealthCondition::input_lost) lost = true;
    ordered_json c;
    c["condition"] = condition_id(condition);
    if (!tone_set.empty()) c["tone_set"] = tone_set;
    c["text"] = std::string(condition_words(condition)) +
                (tone_set.empty() ? std::string() : " (" + tone_set + ")");
    conditions.push_back(std::move(c));
  }
  status["input"] = {{"device_index", config->input_device_index},
                     {"level", station.max_audio_level.load()},
                     {"lost", lost}};

  const auto recent = station.alerts.recent_pages();
  if (recent.empty()) {
    status["last_page"] = nullptr;
  } else {
    const AlertEntry& page = recent.front().entry;
    status["last_page"] = {{"tone_set", page.toneset},
                           {"description", page.description},
                           {"time", iso8601_time(page.alert_time)},
                           {"epoch", page.alert_time}};
  }
  status["conditions"] = std::move(conditions);
  status["pending_deliveries"] = station.outbox.pending_count();
  return status.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace halvik
