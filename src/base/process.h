#pragma once

#include <string>
#include <vector>

namespace halvik {

// Starting child processes. Arguments are handed over as a list, never
// through a shell, unless running a shell command is the job.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `argv` (found through the search path) and waits for it. Returns its
  // exit status, or -1 when it could not be started or did not exit normally.
  // Its output goes to the station's own standard output and error.
  virtual int run_and_wait(const std::vector<std::string>& argv) = 0;
};

// The real thing, with posix_spawn.
ProcessRunner& system_processes();

}  // namespace halvik
