#pragma once

#include <sys/types.h>

#include <string>

namespace halvik::test {

// A private X server (Xvfb) on a free display number; DISPLAY names it while
// it runs. Stopped when the object goes away.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  bool ready() const { return ready_; }
  const std::string& display() const { return display_; }

 private:
  std::string display_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// One X server for the whole test program.
Xvfb& x_server();

}  // namespace halvik::test
