/*
 * Routes the station's log into a Logger that runs on a fake clock in a temporary directory, then
 * reads it back as text. clear deletes nothing: it records how long the log is, and text drops
 * that prefix. Every reader therefore sees only what was printed afterwards.
 */
#include "support/captured_log.h"

#include <filesystem>
#include <sstream>

namespace halvik::test {

CapturedLog::CapturedLog() {
  // The logfiles folder must exist before the Logger is built on this directory.
  std::filesystem::create_directories(dir_ / "logfiles");
  logger_ = std::make_shared<Logger>(dir_.path(), clock_);
  install_log_sink(logger_);
}

CapturedLog::~CapturedLog() {
  // Uninstalled here so that later log lines no longer go to this logger.
  install_log_sink(nullptr);
}

std::string CapturedLog::text() const {
  return logger_->send_log_data().substr(skip_);
}

std::vector<std::string> CapturedLog::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool CapturedLog::has_line(const std::string& line) const {
  for (const auto& l : lines())
    if (l == line) return true;
  return false;
}

size_t CapturedLog::count(const std::string& part) const {
  const std::string t = text();
  size_t n = 0;
  // Searching again from pos + 1 counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t pos = t.find(part); pos != std::string::npos; pos = t.find(part, pos + 1)) ++n;
  return n;
}

std::vector<std::string> CapturedLog::analyzed_tone_sets() const {
  std::vector<std::string> names;
  for (const auto& line : lines()) {
    const auto first = line.find('\t');
    // A line needs at least two tabs. "12\tfire\tPage" yields "fire"; lines with fewer tabs are
    // skipped.
    const auto second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (second != std::string::npos) names.push_back(line.substr(first + 1, second - first - 1));
  }
  return names;
}

void CapturedLog::clear() {
  // skip_ becomes the current length of the log.
  skip_ = logger_->send_log_data().size();
}

}  // namespace halvik::test
