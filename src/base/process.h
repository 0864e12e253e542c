#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvik {

// A child process that could not be started (the program is missing, the
// system is out of processes or descriptors). The text names the reason.
struct ProcessError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A running child whose standard output the caller reads, started by
// `ProcessRunner::start_reading`. Destroying it before the end of the
// output kills the child and waits for it, so nothing is left behind.
class ChildOutput {
 public:
  virtual ~ChildOutput() = default;
  // Up to `bytes` bytes of the child's standard output into `out`; fewer
  // only at the end of the output, after which the child has been waited
  // for and `exit_status`/`messages` hold how it ended. Throws ProcessError
  // when the output cannot be read.
  virtual size_t read(char* out, size_t bytes) = 0;
  // Once the output ended: the exit status, or -1 when a signal ended it.
  virtual int exit_status() const = 0;
  // What the child wrote on its standard error (the first 4 KiB).
  virtual const std::string& messages() const = 0;
};

// The one way the station starts child processes. `Station::processes`
// holds the runner in force; tests put their own in its place.
//
// Every child starts with the default signal dispositions and an empty
// signal mask (the station ignores SIGPIPE; a child must not inherit that),
// with its standard input on /dev/null (never the station's terminal), and
// with no descriptors of the station's but 1 and 2 (and the pipes a use
// below sets up). Arguments are handed over as a list, never through a
// shell, except by `start_shell`, whose job that is.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // Runs `argv` (argv[0] found through the search path) and waits for it.
  // Returns its exit status, or -1 when it could not be started or did not
  // exit normally. Its output goes to the station's own standard output and
  // error (the ffmpeg probe and conversions).
  virtual int run_and_wait(const std::vector<std::string>& argv) = 0;

  // Starts `argv` with its standard output (and error, kept as messages) going to the caller, who
  // reads it through the returned handle (decoding audio). Throws ProcessError when it cannot be
  // started.
  virtual std::unique_ptr<ChildOutput> start_reading(const std::vector<std::string>& argv) = 0;

  // Starts `command` through the system shell (/bin/sh -c) and returns at
  // once, without waiting and without reading its output or status (the
  // alert and post-e-mail commands). The child is reaped in the background,
  // so none is left as a zombie; `ended` (when set) runs there once it has
  // ended, or is dropped unrun when no thread is left to wait. Throws
  // ProcessError when it cannot be started.
  virtual void start_shell(const std::string& command, std::function<void()> ended) = 0;
  void start_shell(const std::string& command) { start_shell(command, nullptr); }

  // Starts `argv` (argv[0] found through the search path) without a shell
  // and returns at once; reaped in the background like `start_shell` (the
  // GUI's browser window, xdg-open). Throws ProcessError when it cannot be
  // started.
  virtual void start_detached(const std::vector<std::string>& argv) = 0;
};

// The real thing, with posix_spawn; one for the whole process.
ProcessRunner& system_processes();

// How a program run by `run_to_end` ended.
struct ProgramEnd {
  int status = -1;       // its exit status; -1 when it could not start or a signal ended it
  std::string messages;  // what it wrote on its standard error (the first 4 KiB), or why it
                         // could not start; with `keep_output`, after its standard output
                         // (the first 4 KiB)
};

// Runs `argv` through `processes` and waits for it, with its messages kept,
// so that a caller can say why it failed; its standard output is dropped, or
// kept with `keep_output` (a program that says why there). Never throws.
ProgramEnd run_to_end(ProcessRunner& processes, const std::vector<std::string>& argv,
                      bool keep_output = false);

}  // namespace halvik
