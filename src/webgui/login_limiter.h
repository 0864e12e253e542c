#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace halvik {

// Counts failed GUI logins by client address and stops guessing: an address
// that failed `max_failures` times within `window` seconds is refused for
// `lockout` seconds, whatever it sends then. Every failure and every lockout
// is logged with the address and the time; what was tried never is.
// Safe to call from any thread.
class LoginLimiter {
 public:
  struct Limits {
    int max_failures = 5;
    double window = 60;
    double lockout = 300;
  };

  explicit LoginLimiter(Clock& clock) : LoginLimiter(clock, Limits{}) {}
  LoginLimiter(Clock& clock, Limits limits) : clock_(clock), limits_(limits) {}

  // Seconds `address` is still refused for; 0 when it may try to log in.
  double refused_for(const std::string& address);
  // Records a failed login from `address`.
  void failed(const std::string& address);

 private:
  struct Record {
    std::deque<double> failures;  // times within the window
    double locked_until = 0;
  };
  void forget_old(double now);

  Clock& clock_;
  const Limits limits_;
  std::mutex mutex_;
  std::map<std::string, Record> records_;
};

}  // namespace halvik
