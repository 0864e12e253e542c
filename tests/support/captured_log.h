#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/logger.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace halvik::test {

// Installs a log sink in a temporary directory for the life of the object,
// so a test can read back every line the station printed.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Everything printed since the start or the last clear().
  std::string text() const;
  std::vector<std::string> lines() const;
  // True when some line equals `line` exactly.
  bool has_line(const std::string& line) const;
  // How often `part` occurs in the text (it may span a line end).
  size_t count(const std::string& part) const;
  // The tone sets of the page lines printed by the offline analysis
  // ("<end>\t<tone set>\t<Description>"), in order.
  std::vector<std::string> analyzed_tone_sets() const;
  void clear();
  // The sink itself, for code that reads the log (the GUI's log page).
  std::shared_ptr<Logger> logger() const { return logger_; }

 private:
  TempDir dir_;
  FakeClock clock_;
  std::shared_ptr<Logger> logger_;
  size_t skip_ = 0;
};

}  // namespace halvik::test
