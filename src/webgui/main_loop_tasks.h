#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace halvik {

class Clock;

// Work that must run on the main loop's own thread, between two block reads:
// closing and reopening the detection stream, which only the main loop reads.
// GUI operations hand such work over with `run` and wait for it; the main
// loop runs it during its yield.
class MainLoopTasks {
 public:
  // Hands `task` to the main loop and waits until it ran there, at most
  // `timeout`, and rethrows what it threw. Throws
  // std::runtime_error when the main loop did not take it in time (it then
  // never runs).
  void run(std::function<void()> task,
           std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The main loop's yield: runs the tasks handed over so far, then pauses for
  // the rest of `seconds` through `clock`.
  void yield(Clock& clock, double seconds);

  // Runs the tasks handed over so far on the calling thread.
  void run_pending();

 private:
  struct Pending;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Pending>> queue_;
};

}  // namespace halvik
