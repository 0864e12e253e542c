/*
 * Tracks failed logins per address in one map under one mutex: failed adds the time, drops times
 * outside the window and, at the limit, sets an end time that refused_for reports as seconds left.
 * At the size cap, forget_old first drops entries that are neither locked nor have a failure in
 * the window.
 */
#include "webgui/login_limiter.h"

#include <cmath>

#include "base/local_time.h"
#include "base/logger.h"

namespace halvik {

namespace {
// Addresses remembered at most; beyond it those with nothing recent are
// forgotten, so guesses from many addresses cannot grow the table for good.
constexpr size_t kMaxRecords = 4096;
}  // namespace

double LoginLimiter::refused_for(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(address);
  if (it == records_.end()) return 0;
  // Example: locked_until 1300 at now 1100 gives 200 s; an address never locked has locked_until
  // 0, so left is negative and 0 is returned.
  const double left = it->second.locked_until - clock_.now();
  return left > 0 ? left : 0;
}

void LoginLimiter::failed(const std::string& address) {
  const double now = clock_.now();
  print("Failed GUI login from " + address + " at " + display_time(now));
  std::lock_guard lock(mutex_);
  if (records_.size() >= kMaxRecords) forget_old(now);
  Record& record = records_[address];
  record.failures.push_back(now);
  // A failure exactly `window` seconds old no longer counts: with window 60, a failure at 0 is
  // dropped by one at 60.
  while (!record.failures.empty() && record.failures.front() <= now - limits_.window)
    record.failures.pop_front();
  if (static_cast<int>(record.failures.size()) < limits_.max_failures) return;
  // Clearing the times lets the address start from zero once the lockout ends.
  record.failures.clear();
  record.locked_until = now + limits_.lockout;
  print("GUI logins from " + address + " are refused for " +
        std::to_string(std::lround(limits_.lockout)) + " s after " +
        std::to_string(limits_.max_failures) + " failed within " +
        std::to_string(std::lround(limits_.window)) + " s");
}

void LoginLimiter::forget_old(double now) {
  std::erase_if(records_, [&](const auto& entry) {
    const Record& r = entry.second;
    return r.locked_until <= now &&
           (r.failures.empty() || r.failures.back() <= now - limits_.window);
  });
}

}  // namespace halvik
