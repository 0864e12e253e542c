/*
 * Gives the machine's Clock as one static instance, plus a pause helper that skips waits of zero
 * or less.
 */
#include "base/clock.h"

#include <chrono>
#include <thread>

namespace halvik {

namespace {

class SystemClock final : public Clock {
 public:
  double now() override {
    using namespace std::chrono;
    // Fractional seconds from the system clock, so the value can jump when the machine's time is
    // set.
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
  void sleep(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

void wait_sec(Clock& clock, double waittime) {
  if (waittime > 0) clock.sleep(waittime);
}

}  // namespace halvik
