/*
 * Keeps the alert groups, pages on one receiver close enough in time to go out together, and a
 * short history of recent pages with their outcome, all behind one mutex. register_page joins a
 * page to an open group or starts a new one; the returned group is then counted, closed after
 * recording, copied for dispatch and removed through the other methods, while clear_stale drops
 * old pages. Each public method takes lock_ itself; log_form_locked serves code already holding
 * it, such as register_page.
 */
#include "station/alert_registry.h"

#include <algorithm>
#include <cmath>

#include "base/logger.h"
#include "base/text_form.h"

namespace halvik {

namespace {
// Quotes a text as the log shows it: single quotes, or double quotes when it
// holds a single quote.
std::string quoted(const std::string& text) {
  // "abc" becomes 'abc', while "it's" becomes "it's" in double quotes.
  char q = text.find('\'') == std::string::npos ? '\'' : '"';
  return q + text + q;
}
}  // namespace

std::string log_form(const AlertEntry& entry) {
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
  for (const auto& group : alert_list_) {
    if (!first) out += ", ";
    first = false;
    out += halvik::log_form(group->entries);
  }
  return out + "]";
}

std::string AlertRegistry::log_form() const {
  MutexLock hold(lock_);
  return log_form_locked();
}

AlertRegistry::Registration AlertRegistry::register_page(const AlertEntry& entry, double now) {
  MutexLock hold(lock_);
  // The newest page goes to the front and the oldest falls off the back once kRecentPages is
  // exceeded.
  recent_.push_front(PageRecord{entry, PageRecord::State::alerting, ""});
  if (recent_.size() > kRecentPages) recent_.pop_back();
  const char* refused = nullptr;
  for (const auto& group : alert_list_) {
    for (const auto& other : group->entries) {
      // The scan of a group stops at its first entry on another receiver, so only its leading
      // entries with the new page's receiver are compared.
      if (other.receiver != entry.receiver) break;
      const double apart = std::fabs(entry.alert_time - other.alert_time);
      // The negated test also skips a NaN distance; an equal time is skipped, so a page with the
      // very same time never joins that way.
      if (!(apart < kGroupJoinSeconds) || entry.alert_time == other.alert_time) continue;
      // A group being dispatched or already recorded takes no more pages; only this group's scan
      // ends, and a later group may still take the page.
      if (group->dispatching || group->recorded) {
        refused = group->dispatching ? "is already being dispatched" : "has finished its recording";
        break;
      }
      print("found a new tone to add to an existing alert thread - killing this one");
      group->entries.push_back(entry);
      print(log_form_locked());
      // true tells the caller the page joined an existing group.
      return {group, true};
    }
  }
  // The refusal is logged only when no other group took the page.
  if (refused)
    print("an alert group within " + double_text(kGroupJoinSeconds) + " seconds " + refused +
          " - " + entry.description + " gets an alert of its own");
  print("starting new alert at " + double_text(now));
  auto group = std::make_shared<Group>();
  group->entries.push_back(entry);
  alert_list_.push_back(group);
  print(log_form_locked());
  return {group, false};
}

std::vector<PageRecord> AlertRegistry::recent_pages() const {
  MutexLock hold(lock_);
  return {recent_.begin(), recent_.end()};
}

void AlertRegistry::note_outcome(const AlertEntry& entry, PageRecord::State state,
                                 const std::string& detail, bool unless_noted) {
  MutexLock hold(lock_);
  for (auto& record : recent_) {
    if (record.entry.toneset != entry.toneset || record.entry.alert_time != entry.alert_time)
      continue;
    // Matches by toneset and alert time, newest first; with unless_noted an outcome already set is
    // kept, and only the first match is ever touched.
    if (unless_noted && record.state != PageRecord::State::alerting) return;
    record.state = state;
    record.detail = detail;
    return;
  }
}

size_t AlertRegistry::page_count(const GroupRef& group) const {
  MutexLock hold(lock_);
  return group->entries.size();
}

bool AlertRegistry::close_after_recording(const GroupRef& group, size_t pages) {
  MutexLock hold(lock_);
  // Refuses when more pages joined than the caller's count; checking and setting recorded under
  // one lock means no page joins between the two.
  if (group->entries.size() > pages) return false;
  group->recorded = true;
  return true;
}

AlertGroup AlertRegistry::entries(const GroupRef& group) const {
  MutexLock hold(lock_);
  return group->entries;
}

AlertGroup AlertRegistry::begin_dispatch(const GroupRef& group) {
  MutexLock hold(lock_);
  // dispatching is set under the same lock as the copy, so no page can join after the copy is
  // taken.
  group->dispatching = true;
  return group->entries;
}

bool AlertRegistry::remove(const GroupRef& group) {
  MutexLock hold(lock_);
  const auto it = std::find(alert_list_.begin(), alert_list_.end(), group);
  // false when the group was already removed, for example by clear_stale after all its pages went
  // stale.
  if (it == alert_list_.end()) return false;
  alert_list_.erase(it);
  return true;
}

void AlertRegistry::clear_stale(double now) {
  MutexLock hold(lock_);
  for (auto& group : alert_list_) {
    // The loop runs over a copy because erasing from entries while walking it would invalidate the
    // iteration; find then removes the first equal entry.
    const AlertGroup copy = group->entries;
    for (const auto& entry : copy) {
      if (now - entry.alert_time > kStaleAlertSeconds) {
        print("found a stale alert to clear out:  " + halvik::log_form(entry));
        auto it = std::find(group->entries.begin(), group->entries.end(), entry);
        if (it != group->entries.end()) group->entries.erase(it);
      }
    }
  }
  // A group whose every page was stale is dropped here.
  alert_list_.remove_if([](const GroupRef& group) { return group->entries.empty(); });
}

bool AlertRegistry::empty() const {
  MutexLock hold(lock_);
  return alert_list_.empty();
}

std::vector<AlertGroup> AlertRegistry::groups() const {
  MutexLock hold(lock_);
  std::vector<AlertGroup> out;
  for (const auto& group : alert_list_) out.push_back(group->entries);
  return out;
}

AlertRegistry::GroupRef AlertRegistry::add_group(AlertGroup entries) {
  MutexLock hold(lock_);
  auto group = std::make_shared<Group>();
  group->entries = std::move(entries);
  alert_list_.push_back(group);
  return group;
}

void clear_stale_alerts(AlertRegistry& registry, Clock& clock) {
  try {
    // clock.now() is read twice, so the logged time may differ slightly from the one used; any
    // exception is logged and not passed on.
    print("checking for stale alerts to clear out  " + double_text(clock.now()));
    registry.clear_stale(clock.now());
  } catch (const std::exception& e) {
    print_trace("clear_stale_alerts", e);
  }
}

}  // namespace halvik
