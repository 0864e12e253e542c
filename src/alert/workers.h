#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace halvik {

// Detached worker threads, counted. A worker holds the count's state itself,
// so this object may go before its workers end; a test or an orderly exit
// can wait until none runs any more.
class Workers {
 public:
  // Starts `job` on a detached thread; a failure that escapes it is logged
  // with `name`. Throws std::system_error when no thread can be started.
  void start(std::string name, std::function<void()> job);
  // Waits (real time) until no worker runs, at most `timeout_seconds`; true
  // when none runs.
  bool wait_idle(double timeout_seconds) const;
  size_t running() const;

 private:
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    size_t running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace halvik
