#pragma once

#include <string>
#include <vector>

#include "station/health_monitor.h"

namespace halvik {

struct Station;

// A health condition in force, of the station or of one of its receivers.
struct ActiveCondition {
  HealthCondition condition = HealthCondition::stuck_audio;
  std::string tone_set;  // a missed test page's tone set; else ""
  std::string receiver;  // the receiver whose input it is; "" for the station's
  // In words, for people: "test page missed (Tone3)", "input lost on receiver Scanner".
  std::string text;
};

// Every condition in force: the station's first, then each receiver's in
// receivers.cfg order.
std::vector<ActiveCondition> active_conditions(const Station& station);

}  // namespace halvik
