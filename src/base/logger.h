#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace halvik {

// One line of the log as the sink wrote it, with the moment it was written
// (the log file holds the text only).
struct LogLine {
  std::uint64_t sequence = 0;  // 1 for the first line the sink wrote, then counting up
  double time = 0;             // epoch seconds of the write
  std::string text;            // without the line end
};

// The recent lines after a sequence number: `lines` oldest first; `next` is
// the sequence the next line will get; `missed` counts lines after the one
// asked for that were no longer kept.
struct RecentLog {
  std::vector<LogLine> lines;
  std::uint64_t next = 1;
  std::uint64_t missed = 0;
};

// The log sink: every printed text goes to the terminal and is appended to the
// current log file, which is opened and closed for each write so that nothing
// printed is lost when the station stops hard.
class Logger {
 public:
  // `workdir` is the station's working directory; the log file name is made
  // from the clock's current local time.
  Logger(std::filesystem::path workdir, Clock& clock);

  // Writes `message` to the terminal and appends it to the current log file.
  // A log file that cannot be written does not fail the caller: the text still
  // reaches the terminal and one warning says so.
  void write(std::string_view message);

  // "./logfiles/log_YYYY-MM-DD_HH_MM_SS_ffffff.txt"
  std::string logfilename() const;
  // The current log file as a path below the working directory.
  std::filesystem::path logfile_path() const;
  // Makes a new log file name from the current local time; the next write
  // starts that file.
  void start_new_file();

  // The whole text of the current log file ("" when it does not exist yet or
  // cannot be read).
  std::string send_log_data() const;

  // The lines written after line `after` (0: all that are kept), at most
  // `max_lines`, the oldest of them first. The sink keeps the most recent
  // lines only (kRecentLines, kRecentBytes), so that a reader asks for what
  // is new instead of reading the whole file again.
  RecentLog recent_lines(std::uint64_t after, size_t max_lines) const;
  static constexpr size_t kRecentLines = 5000;
  static constexpr size_t kRecentBytes = 2 * 1024 * 1024;

 private:
  std::filesystem::path workdir_;
  Clock& clock_;
  mutable std::mutex mutex_;  // one write at a time, so lines are never torn
  std::string logfilename_;
  bool warned_ = false;
  std::deque<LogLine> recent_;  // guarded by mutex_, like everything written
  size_t recent_bytes_ = 0;
  std::uint64_t next_sequence_ = 1;
  void keep_recent(std::string_view message);
};

// "./logfiles/log_" + local date-time with microseconds + ".txt"
std::string make_log_file_name(double epoch_seconds);
// Reads the moment back from a name made by make_log_file_name.
double log_file_time(const std::string& logfilename);

// The sink that print() writes to, one for the process like the terminal it
// stands beside: the start-up installs the station's logger (tests their
// own). Until one is installed, printing goes to the terminal only. What
// reads the log (the GUI's log page) takes the station's logger instead.
void install_log_sink(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> log_sink();

// Prints one line (the text and a line end, in one write) through the sink.
void print(std::string_view line);

// Logs a failure of a guarded step: where it happened and what failed.
void print_trace(std::string_view where, const std::exception& error);
void print_trace(std::string_view where, std::exception_ptr error);

}  // namespace halvik
