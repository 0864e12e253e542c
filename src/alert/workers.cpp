/*
 * Runs jobs on detached threads, counted in a shared state; start raises the count before the
 * thread exists and each thread lowers it when its job ends, waking wait_idle once the count
 * reaches zero.
 */
#include "alert/workers.h"

#include <chrono>
#include <thread>

#include "base/logger.h"

namespace halvik {

void Workers::start(std::string name, std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->running;
  }
  auto finished = [state = state_] {
    std::lock_guard lock(state->mutex);
    if (--state->running == 0) state->idle.notify_all();
  };
  try {
    std::thread([name = std::move(name), job = std::move(job), finished] {
      try {
        job();
      } catch (...) {
        print_trace(name, std::current_exception());
      }
      finished();
    }).detach();
  } catch (...) {
    // A thread that never started never runs finished, so the count is lowered here before the
    // error goes on.
    finished();
    throw;
  }
}

bool Workers::wait_idle(double timeout_seconds) const {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                               [&] { return state_->running == 0; });
}

size_t Workers::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

}  // namespace halvik
