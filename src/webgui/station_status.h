#pragma once

#include <string>

namespace halvik {

struct Station;

// The station's state as JSON, for scripts and the GUI ("/status.json"):
//   {"station": instance_id, "version": ..., "input": {"device_index": n,
//    "level": last block's level, "lost": bool}, "last_page": {"tone_set",
//    "description", "time", "epoch"} or null, "conditions": [{"condition",
//    "tone_set", "text"}], "pending_deliveries": n, "time": now (ISO 8601)}
std::string station_status_json(Station& station, const std::string& version);

}  // namespace halvik
