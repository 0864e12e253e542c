#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace halvik::test {

// The station binary run as a child process, as an operator runs it: its
// terminal output goes to a file the test can read.
class StationProcess {
 public:
  // Starts HALVIK_BINARY with `args` and `--workdir workdir`, from another
  // (empty) folder; `env` adds to or replaces
  // variables of the test's environment. DISPLAY and WAYLAND_DISPLAY are
  // cleared (no-display mode) unless `env` sets them. `max_open_files`, when
  // not 0, is the station's limit of open descriptors (soft and hard).
  // `standard_input`, when given, is the file (or named pipe) the station
  // reads as its standard input; else /dev/null.
  StationProcess(const std::filesystem::path& workdir, std::vector<std::string> args,
                 std::map<std::string, std::string> env = {}, int max_open_files = 0,
                 const std::filesystem::path& standard_input = {});
  ~StationProcess();

  // What the station printed on its terminal (standard output) so far.
  std::string terminal() const;
  std::string errors() const;
  // Waits until `ready` holds, checking every 50 ms; false on time-out or when
  // the process ended first.
  bool wait_until(const std::function<bool()>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool wait_for_terminal(const std::string& text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void signal(int sig);
  // Waits for the end; returns the exit status (or 128 + signal), -1 on time-out.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool running();
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path out_file_, err_file_, started_from_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs the station binary to its end with `args` and returns its exit status;
// its terminal output is put into `output` (standard output and error joined).
int run_station_command(const std::filesystem::path& workdir, std::vector<std::string> args,
                        std::string& output, std::map<std::string, std::string> env = {});

}  // namespace halvik::test
