#pragma once

namespace halvik {

// Time and pauses. The station never reads the system clock or sleeps
// directly, so tests can drive time without really waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the epoch.
  virtual double now() = 0;
  // Pauses the calling thread; zero or less returns at once.
  virtual void sleep(double seconds) = 0;
};

// The real clock of the machine.
Clock& system_clock();

// Pauses the calling thread for `waittime` seconds through the station's clock.
void wait_sec(Clock& clock, double waittime);

}  // namespace halvik
