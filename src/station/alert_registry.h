#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/thread_safety.h"

namespace halvik {

// One recognised page.
struct AlertEntry {
  std::string toneset;      // tone set name
  std::string description;  // the tone set's Description when recognised
  double alert_time = 0;    // seconds since the epoch
  std::string prealert_id;  // the service's id; empty stands for the number 0
  // The receiver of receivers.cfg that heard it; "" for the station's one
  // input. Pages of different receivers never share a group: each group's
  // recording comes from its own receiver.
  std::string receiver;

  friend bool operator==(const AlertEntry&, const AlertEntry&) = default;
};

// Pages that came close together; the first entry's worker records and
// dispatches for all of them.
using AlertGroup = std::vector<AlertEntry>;

// "['Tone1', 'Engine 1', 1614870000.25, 0]"
std::string log_form(const AlertEntry& entry);
std::string log_form(const AlertGroup& group);

// A recent page as the station's page shows it; kept after its alert ended.
struct PageRecord {
  AlertEntry entry;
  enum class State { alerting, delivered, not_delivered } state = State::alerting;
  std::string detail;  // what was not delivered, and why
};

// Pages closer than this (seconds) to a registered page join its group.
inline constexpr double kGroupJoinSeconds = 20;
// Entries older than this (seconds) are cleared as stale.
inline constexpr double kStaleAlertSeconds = 300;

// The alert registry (`alert_list`) with its lock (`alert_list_lock`) kept
// inside: every read or change of the groups is one method, holding the lock
// for just that step. Workers hold their group by a handle, which stays
// valid after the group left the registry.
class AlertRegistry {
 public:
  class Group;
  using GroupRef = std::shared_ptr<Group>;

  struct Registration {
    GroupRef group;
    bool joined = false;  // true: the page joined an existing group
  };

  // Registers a page under one hold of the lock. The page joins the first
  // group (registry order) holding an entry of the same receiver whose alert
  // time differs from `entry`'s by less than 20 s and is not exactly equal, unless that group
  // is closed: a group whose recording is over or whose dispatch has begun
  // takes no more pages, so such a page starts a group of its own. Prints
  // the registration lines.
  Registration register_page(const AlertEntry& entry, double now) EXCLUDES(lock_);

  // How many pages `group` holds now (the recording's group test).
  size_t page_count(const GroupRef& group) const EXCLUDES(lock_);
  // The end of the group's recording: closes the group to further pages
  // unless it holds more than the `pages` the recording covered (then false,
  // and the recording goes on for the newcomer). A page after this gets a
  // recording of its own rather than one without its message.
  bool close_after_recording(const GroupRef& group, size_t pages) EXCLUDES(lock_);
  // The group's entries now.
  AlertGroup entries(const GroupRef& group) const EXCLUDES(lock_);
  // Takes the dispatch list (the group's entries) and closes the group to
  // further pages in the same hold of the lock.
  AlertGroup begin_dispatch(const GroupRef& group) EXCLUDES(lock_);
  // Removes the group; false when it was no longer registered.
  bool remove(const GroupRef& group) EXCLUDES(lock_);

  // Entries older than 300 s at `now` leave their groups, then the groups
  // left empty go. Prints a line for each entry cleared.
  void clear_stale(double now) EXCLUDES(lock_);

  bool empty() const EXCLUDES(lock_);
  // The registry's groups in order, as copies.
  std::vector<AlertGroup> groups() const EXCLUDES(lock_);
  // The log form of the whole registry.
  std::string log_form() const EXCLUDES(lock_);

  // Puts a group in place as it stands (for tests and tools).
  GroupRef add_group(AlertGroup entries) EXCLUDES(lock_);

  // The most recent pages registered (at most kRecentPages), newest first,
  // with how each ended: what an operator who opens the GUI later sees.
  std::vector<PageRecord> recent_pages() const EXCLUDES(lock_);
  static constexpr size_t kRecentPages = 50;
  // Notes how the page of `entry` ended. With `unless_noted` an outcome
  // noted before stays (an alert that failed after some deliveries).
  void note_outcome(const AlertEntry& entry, PageRecord::State state, const std::string& detail,
                    bool unless_noted = false) EXCLUDES(lock_);

 private:
  std::string log_form_locked() const REQUIRES(lock_);

  mutable Mutex lock_;
  std::list<GroupRef> alert_list_ GUARDED_BY(lock_);
  std::list<PageRecord> recent_ GUARDED_BY(lock_);
};

// An alert group's state inside the registry; read and changed only by the
// registry's methods, under its lock.
class AlertRegistry::Group {
 private:
  friend class AlertRegistry;
  AlertGroup entries;
  bool recorded = false;
  bool dispatching = false;
};

// `clear_stale_alerts`: logs the check, then clears entries older than 300 s.
// A failure is logged and the caller goes on.
void clear_stale_alerts(AlertRegistry& registry, Clock& clock);

}  // namespace halvik
