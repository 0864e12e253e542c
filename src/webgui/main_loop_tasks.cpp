/*
 * Hands closures from any thread to the main loop: run queues a shared Pending record and waits on
 * its condition variable, while run_pending, called from yield, takes the whole queue and runs
 * each record, storing any exception before setting done. The started and abandoned flags, touched
 * only under each record's own mutex, decide whether a timed-out caller gives up or keeps waiting.
 */
#include "webgui/main_loop_tasks.h"

#include <exception>
#include <memory>
#include <stdexcept>

#include "base/clock.h"

namespace halvik {

struct MainLoopTasks::Pending {
  std::function<void()> task;
  std::mutex mutex;
  std::condition_variable done_signal;
  bool started = false;
  bool abandoned = false;
  bool done = false;
  std::exception_ptr error;
};

void MainLoopTasks::run(std::function<void()> task, std::chrono::milliseconds timeout) {
  // Shared ownership keeps the record alive for whichever of run and run_pending lets go last.
  auto pending = std::make_shared<Pending>();
  pending->task = std::move(task);
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(pending);
  }
  std::unique_lock lock(pending->mutex);
  if (!pending->done_signal.wait_for(lock, timeout, [&] { return pending->done; })) {
    if (!pending->started) {
      // run_pending checks this flag under the same mutex before starting, so a task given up on
      // here is skipped.
      pending->abandoned = true;
      throw std::runtime_error("the main loop did not take the call in time");
    }
    // Once started it runs to its end: wait for it.
    pending->done_signal.wait(lock, [&] { return pending->done; });
  }
  if (pending->error) std::rethrow_exception(pending->error);
}

void MainLoopTasks::run_pending() {
  std::deque<std::shared_ptr<Pending>> tasks;
  {
    std::lock_guard lock(mutex_);
    // Swapping the queue out lets the tasks run without the queue lock, so run can still queue new
    // ones; those wait for the next call.
    tasks.swap(queue_);
  }
  for (auto& pending : tasks) {
    {
      std::lock_guard lock(pending->mutex);
      if (pending->abandoned) continue;
      pending->started = true;
    }
    std::exception_ptr error;
    try {
      pending->task();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(pending->mutex);
    pending->error = error;
    pending->done = true;
    pending->done_signal.notify_all();
  }
}

void MainLoopTasks::yield(Clock& clock, double seconds) {
  const double start = clock.now();
  run_pending();
  // Only the time left after running the tasks is waited; tasks slower than `seconds` make it
  // negative.
  wait_sec(clock, seconds - (clock.now() - start));
}

}  // namespace halvik
