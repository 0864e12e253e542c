#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/logger.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace halvik::test {

// Installs a log sink on a directory of its own for as long as it lives, so a
// test can read what the code under test printed.
class LogCapture {
 public:
  LogCapture() {
    std::filesystem::create_directories(dir_ / "logfiles");
    logger_ = std::make_shared<Logger>(dir_.path(), clock_);
    install_log_sink(logger_);
  }
  ~LogCapture() { install_log_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything printed since the capture began.
  std::string text() const { return logger_->send_log_data(); }
  // How often `needle` occurs in the log.
  size_t count(const std::string& needle) const {
    const std::string t = text();
    size_t n = 0;
    for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  FakeClock clock_;
  std::shared_ptr<Logger> logger_;
};

}  // namespace halvik::test
