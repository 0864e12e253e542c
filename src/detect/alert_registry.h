#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"

namespace halvik {

// One recognised page.
struct AlertEntry {
  std::string toneset;      // tone set name
  std::string description;  // the tone set's Description when recognised
  double alert_time = 0;    // seconds since the epoch
  std::string prealert_id;  // the service's id; empty stands for the number 0

  friend bool operator==(const AlertEntry&, const AlertEntry&) = default;
};

// Pages that came close together; the first entry's worker records and
// dispatches for all of them.
using AlertGroup = std::vector<AlertEntry>;

// "['Tone1', 'Engine 1', 1614870000.25, 0]"
std::string log_form(const AlertEntry& entry);
std::string log_form(const AlertGroup& group);

// The alert registry (`alert_list`) and its lock (`alert_list_lock`). Groups
// are shared pointers so a group's worker keeps a handle on its own group.
struct AlertRegistry {
  std::mutex alert_list_lock;
  std::list<std::shared_ptr<AlertGroup>> alert_list;

  bool empty() {
    std::lock_guard lock(alert_list_lock);
    return alert_list.empty();
  }
  // Log form of the whole registry; the caller holds the lock.
  std::string log_form_locked() const;
};

// Removes entries older than 300 s, then the groups left empty.
void clear_stale_alerts(AlertRegistry& registry, Clock& clock);

}  // namespace halvik
