#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace halvik::test {

// A clock that tests move by hand; sleeping advances it at once and is recorded.
class FakeClock : public Clock {
 public:
  explicit FakeClock(double start = 1614870000.25) : now_(start) {}
  double now() override { return now_.load(); }
  void sleep(double seconds) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(seconds);
    }
    if (seconds > 0) advance(seconds);
  }
  void advance(double seconds) {
    double cur = now_.load();
    while (!now_.compare_exchange_weak(cur, cur + seconds)) {
    }
  }
  void set(double t) { now_ = t; }
  std::vector<double> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::atomic<double> now_;
  std::mutex mutex_;
  std::vector<double> sleeps_;
};

}  // namespace halvik::test
