#include "base/logger.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/files.h"
#include "base/local_time.h"

namespace halvik {

namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Logger>& sink_slot() {
  static std::shared_ptr<Logger> sink;
  return sink;
}
std::mutex& terminal_mutex() {
  static std::mutex m;
  return m;
}

// How long a text waits for a terminal that takes nothing (an operator's
// Ctrl-S, a pipe whose reader stopped) before the terminal misses it. Once the
// terminal is stuck, later texts do not wait until it takes text again.
constexpr int kTerminalWaitMs = 1000;
// A piece this small fits into the room a terminal or a pipe has once poll()
// reports it writable, so no write blocks.
constexpr size_t kTerminalPiece = 256;
bool terminal_stuck = false;  // guarded by terminal_mutex()

// Writes `text` to standard output, unbuffered. A terminal that takes nothing
// costs the caller at most kTerminalWaitMs, never its thread: the log file
// still gets every line.
void write_terminal(std::string_view text) {
  std::lock_guard lock(terminal_mutex());
  while (!text.empty()) {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    const int ready = ::poll(&out, 1, terminal_stuck ? 0 : kTerminalWaitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) {
      terminal_stuck = true;
      return;
    }
    if (out.revents & POLLNVAL) return;  // no terminal at all
    terminal_stuck = false;
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), std::min(text.size(), kTerminalPiece));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;  // a closed terminal must not stop the station
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string make_log_file_name(double epoch_seconds) {
  LocalTime t = local_time(epoch_seconds);
  char buf[96];
  std::snprintf(buf, sizeof buf, "./logfiles/log_%04d-%02d-%02d_%02d_%02d_%02d_%06d.txt", t.year,
                t.month, t.day, t.hour, t.minute, t.second, t.microsecond);
  return buf;
}

double log_file_time(const std::string& logfilename) {
  auto pos = logfilename.rfind("log_");
  if (pos == std::string::npos) throw std::runtime_error("not a log file name: " + logfilename);
  LocalTime t{};
  if (std::sscanf(logfilename.c_str() + pos, "log_%4d-%2d-%2d_%2d_%2d_%2d_%6d", &t.year, &t.month,
                  &t.day, &t.hour, &t.minute, &t.second, &t.microsecond) != 7)
    throw std::runtime_error("not a log file name: " + logfilename);
  return epoch_from_local(t);
}

Logger::Logger(std::filesystem::path workdir, Clock& clock)
    : workdir_(std::move(workdir)), clock_(clock), logfilename_(make_log_file_name(clock.now())) {}

std::string Logger::logfilename() const {
  std::lock_guard lock(mutex_);
  return logfilename_;
}

std::filesystem::path Logger::logfile_path() const {
  return workdir_ / logfilename();
}

void Logger::start_new_file() {
  std::string name = make_log_file_name(clock_.now());
  std::lock_guard lock(mutex_);
  logfilename_ = std::move(name);
}

void Logger::keep_recent(std::string_view message) {
  const double now = clock_.now();
  while (!message.empty()) {
    const size_t end = message.find('\n');
    const std::string_view line = message.substr(0, end);
    recent_.push_back(LogLine{next_sequence_++, now, std::string(line)});
    recent_bytes_ += line.size();
    message.remove_prefix(end == std::string_view::npos ? message.size() : end + 1);
  }
  while (!recent_.empty() && (recent_.size() > kRecentLines || recent_bytes_ > kRecentBytes)) {
    recent_bytes_ -= recent_.front().text.size();
    recent_.pop_front();
  }
}

RecentLog Logger::recent_lines(std::uint64_t after, size_t max_lines) const {
  std::lock_guard lock(mutex_);
  RecentLog out;
  out.next = next_sequence_;
  if (after >= next_sequence_) return out;  // a reader from an earlier run of the station
  const std::uint64_t first = recent_.empty() ? next_sequence_ : recent_.front().sequence;
  if (after != 0 && after + 1 < first) out.missed = first - after - 1;
  // A new reader gets the most recent lines; a reader that follows, the next.
  const std::uint64_t from =
      after == 0 ? std::max(first, next_sequence_ -
                                       std::min<std::uint64_t>(max_lines, next_sequence_ - first))
                 : std::max(after + 1, first);
  for (auto it = recent_.begin() + static_cast<std::ptrdiff_t>(from - first);
       it != recent_.end() && out.lines.size() < max_lines; ++it)
    out.lines.push_back(*it);
  return out;
}

void Logger::write(std::string_view message) {
  std::lock_guard lock(mutex_);
  keep_recent(message);
  write_terminal(message);
  std::FILE* f = std::fopen((workdir_ / logfilename_).c_str(), "ab");
  bool ok = f != nullptr;
  if (f) {
    ok = std::fwrite(message.data(), 1, message.size(), f) == message.size();
    ok = (std::fclose(f) == 0) && ok;
  }
  if (!ok && !warned_) {
    warned_ = true;
    write_terminal("WARNING: cannot write the log file " + logfilename_ + ": " +
                   std::strerror(errno) + " - printing to the terminal only\n");
  } else if (ok) {
    warned_ = false;  // warn again if it fails once more after recovering
  }
}

std::string Logger::send_log_data() const {
  try {
    return read_file(logfile_path()).value_or("");
  } catch (const FileError&) {
    return "";
  }
}

void install_log_sink(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(logger);
}

std::shared_ptr<Logger> log_sink() {
  std::lock_guard lock(sink_mutex());
  return sink_slot();
}

void print(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  if (auto sink = log_sink())
    sink->write(text);
  else
    write_terminal(text);
}

void print_trace(std::string_view where, const std::exception& error) {
  print("Traceback (most recent call last):\n  in " + std::string(where) + "\n" +
        std::string(error.what()));
}

void print_trace(std::string_view where, std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    print_trace(where, e);
  } catch (...) {
    print("Traceback (most recent call last):\n  in " + std::string(where) + "\nunknown error");
  }
}

}  // namespace halvik
