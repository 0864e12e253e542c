/*
 * Starts an Xvfb on the first display number that has neither an X socket nor a lock file. The
 * scan begins at 90 plus pid mod 300, so test programs run side by side tend to pick different
 * numbers. DISPLAY is pointed at the server once its socket appears. x_server keeps one instance
 * for the whole program, stopped with SIGTERM and reaped at exit.
 */
#include "support/xvfb.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace halvik::test {

namespace fs = std::filesystem;

Xvfb::Xvfb() {
  // Without the binary, ready() stays false and display() stays empty.
  if (!fs::exists("/usr/bin/Xvfb")) return;
  for (int n = 90 + getpid() % 300; n < 900; ++n) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (fs::exists(socket) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
    display_ = ":" + std::to_string(n);
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/bin/Xvfb", "Xvfb", display_.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
            "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (fs::exists(socket)) {
        setenv("DISPLAY", display_.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Only the first free number is tried; if its socket does not appear within 200 × 50 ms = 10
    // s, ready() stays false.
    return;
  }
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

Xvfb& x_server() {
  static Xvfb server;
  return server;
}

}  // namespace halvik::test
