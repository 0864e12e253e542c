/*
 * Renders alert entries, groups and the whole registry in the bracketed list form the log shows,
 * and prunes entries older than 300 s. An entry's form quotes its texts and prints the time with
 * double_text; a group's form and the registry's form join the inner forms with ", " inside
 * brackets. clear_stale_alerts holds alert_list_lock for all of its pruning.
 */
#include "detect/alert_registry.h"

#include <algorithm>

#include "base/logger.h"
#include "base/text_form.h"

namespace halvik {

namespace {
// Quotes a text as the log shows it: single quotes, or double quotes when it
// holds a single quote.
std::string quoted(const std::string& text) {
  // A text holding a single quote is wrapped in double quotes as it stands, with no escaping.
  char q = text.find('\'') == std::string::npos ? '\'' : '"';
  return q + text + q;
}
}  // namespace

std::string log_form(const AlertEntry& entry) {
  // An empty prealert id prints as a bare, unquoted 0, the number it stands for.
  return "[" + quoted(entry.toneset) + ", " + quoted(entry.description) + ", " +
         double_text(entry.alert_time) + ", " +
         (entry.prealert_id.empty() ? std::string("0") : quoted(entry.prealert_id)) + "]";
}

std::string log_form(const AlertGroup& group) {
  std::string out = "[";
  for (size_t i = 0; i < group.size(); ++i) {
    if (i) out += ", ";
    out += log_form(group[i]);
  }
  return out + "]";
}

std::string AlertRegistry::log_form_locked() const {
  std::string out = "[";
  bool first = true;
  for (const auto& group : alert_list) {
    if (!first) out += ", ";
    first = false;
    out += log_form(*group);
  }
  return out + "]";
}

void clear_stale_alerts(AlertRegistry& registry, Clock& clock) {
  try {
    print("checking for stale alerts to clear out  " + double_text(clock.now()));
    std::lock_guard lock(registry.alert_list_lock);
    // The time is read again once the lock is held, so time spent waiting for the lock counts
    // toward staleness.
    const double now = clock.now();
    for (auto& group : registry.alert_list) {
      // The loop walks a copy so that erasing from the live group cannot invalidate its iterators;
      // find then removes the first equal entry, one per stale copy, so duplicates all go.
      AlertGroup copy = *group;
      for (const auto& entry : copy) {
        // Strictly older than 300 s: an entry exactly 300 s old stays.
        if (now - entry.alert_time > 300) {
          print("found a stale alert to clear out:  " + log_form(entry));
          auto it = std::find(group->begin(), group->end(), entry);
          if (it != group->end()) group->erase(it);
        }
      }
    }
    // Groups are dropped only after every group has been pruned.
    registry.alert_list.remove_if([](const auto& group) { return group->empty(); });
  } catch (const std::exception& e) {
    print_trace("clear_stale_alerts", e);
  }
}

}  // namespace halvik
