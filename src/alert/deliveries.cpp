#include "alert/deliveries.h"

#include <algorithm>
#include <chrono>

namespace halvik {

std::shared_ptr<void> Deliveries::owe(Describe describe) {
  uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next++;
    state_->owed.emplace(id, std::move(describe));
  }
  // A handle of no object: its deleter, run by the last copy, settles the debt.
  return std::shared_ptr<void>(nullptr, [state = state_, id](void*) {
    std::lock_guard lock(state->mutex);
    state->owed.erase(id);
    state->changed.notify_all();
  });
}

std::shared_ptr<void> Deliveries::owe(std::string what) {
  return owe([what = std::move(what)] { return what; });
}

bool Deliveries::wait_until(Clock& clock, double deadline) const {
  std::unique_lock lock(state_->mutex);
  while (!state_->owed.empty()) {
    const double left = deadline - clock.now();
    if (left <= 0) return false;
    // The station's clock decides when the time is up; the slice only bounds
    // how long a look at it may be late.
    state_->changed.wait_for(lock, std::chrono::duration<double>(std::min(left, 0.1)));
  }
  return true;
}

std::vector<std::string> Deliveries::owed() const {
  std::vector<Describe> describes;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, describe] : state_->owed) describes.push_back(describe);
  }
  std::vector<std::string> out;
  for (const auto& describe : describes) out.push_back(describe());
  return out;
}

}  // namespace halvik
