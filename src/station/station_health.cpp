/*
 * Gathers every health condition in force into lines for people, the station's own monitor first
 * and then each receiver's, adding the tone set and the receiver's name only when they are set.
 */
#include "station/station_health.h"

#include "station/station.h"

namespace halvik {

namespace {

void add_active(const HealthMonitor& monitor, std::vector<ActiveCondition>& out) {
  for (const auto& [condition, tone_set] : monitor.active()) {
    ActiveCondition active{condition, tone_set, monitor.receiver(),
                           std::string(condition_words(condition))};
    if (!tone_set.empty()) active.text += " (" + tone_set + ")";
    // The station's own monitor gives an empty receiver, so its lines carry no suffix.
    if (!active.receiver.empty()) active.text += " on receiver " + active.receiver;
    out.push_back(std::move(active));
  }
}

}  // namespace

std::vector<ActiveCondition> active_conditions(const Station& station) {
  std::vector<ActiveCondition> out;
  add_active(station.health, out);
  for (const auto& receiver : station.receivers) add_active(receiver->health, out);
  return out;
}

}  // namespace halvik
