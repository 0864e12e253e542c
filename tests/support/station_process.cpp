/*
 * Runs the station binary as a forked child whose standard output and error go to uniquely named
 * files in the system temporary folder; terminal() and errors() read those files whole through
 * read_file. The child starts in a fresh empty folder, which the destructor also removes, so the
 * station has to rely on --workdir. running() reaps the child with a non-blocking waitpid and
 * keeps the exit status in status_. wait_until, wait_exit, signal and the destructor all go
 * through running(), so the status is collected once and kept for later calls.
 */
#include "support/station_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace halvik::test {

namespace {
// Names are unique within the test program through the process id and a counter that only grows,
// e.g. halvik-terminal.4242.1.txt and then halvik-stderr.4242.2.txt; no file is created here.
std::filesystem::path unique_file(const std::filesystem::path& dir, const char* stem) {
  static int counter = 0;
  return dir / (std::string(stem) + "." + std::to_string(getpid()) + "." +
                std::to_string(++counter) + ".txt");
}
}  // namespace

StationProcess::StationProcess(const std::filesystem::path& workdir, std::vector<std::string> args,
                               std::map<std::string, std::string> env, int max_open_files,
                               const std::filesystem::path& standard_input) {
  out_file_ = unique_file(std::filesystem::temp_directory_path(), "halvik-terminal");
  err_file_ = unique_file(std::filesystem::temp_directory_path(), "halvik-stderr");
  // Started from a folder of its own, never from its working directory, as
  // an operator's script or service starts it: the station must work in
  // `workdir` wherever it was started from.
  started_from_ = unique_file(std::filesystem::temp_directory_path(), "halvik-started-from");
  std::filesystem::create_directory(started_from_);
  // The binary and --workdir go in front of the caller's arguments, so argv[0] is the path that
  // execv runs.
  args.insert(args.begin(), {HALVIK_BINARY, "--workdir", workdir.string()});
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // Only the child runs this branch; a failure before exec ends it with 126, and a returning execv
  // ends it with 127, which wait_exit then reports as the exit status.
  if (pid_ == 0) {
    if (chdir(started_from_.c_str()) != 0) _exit(126);
    if (max_open_files > 0) {
      // Soft and hard limits are both set, so the station cannot raise its own limit back.
      const rlimit limit{static_cast<rlim_t>(max_open_files), static_cast<rlim_t>(max_open_files)};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    int out = open(out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The three descriptors replace standard input, output and error; the output files are
    // truncated, so each StationProcess starts with empty terminal() text.
    int in = open(standard_input.empty() ? "/dev/null" : standard_input.c_str(), O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // No desktop unless the test gives one: a station started by a test on a
    // developer's desktop must not put up windows and tray icons.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // Variables from env are set after the display ones are cleared, so a test can give DISPLAY
    // back.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
}

StationProcess::~StationProcess() {
  // A station still running is killed outright and reaped, waiting up to 10 s, before its files
  // go; errors are caught in ec so the destructor never throws.
  if (running()) {
    kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
  }
  std::error_code ec;
  std::filesystem::remove(out_file_, ec);
  std::filesystem::remove(err_file_, ec);
  std::filesystem::remove_all(started_from_, ec);
}

std::string StationProcess::terminal() const {
  return read_file(out_file_);
}
std::string StationProcess::errors() const {
  return read_file(err_file_);
}

bool StationProcess::running() {
  // Once an exit was seen, status_ holds it and the child is already reaped, so waitpid is not
  // called for that pid again.
  if (status_ != -1) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A normal exit gives its code; a death by signal gives 128 plus the signal, e.g. SIGKILL (9)
    // gives 137, as a shell reports it.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

bool StationProcess::wait_until(const std::function<bool()>& ready,
                                std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    // After the process ends, ready is checked once more, because its output may have been
    // completed just before it exited.
    if (!running()) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return ready();
}

bool StationProcess::wait_for_terminal(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_until([&] { return terminal().find(text) != std::string::npos; }, timeout);
}

void StationProcess::signal(int sig) {
  if (running()) kill(pid_, sig);
}

int StationProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    // The time-out value -1 cannot be mistaken for a status, because statuses here are an exit
    // code 0-255 or 128 plus a signal.
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

int run_station_command(const std::filesystem::path& workdir, std::vector<std::string> args,
                        std::string& output, std::map<std::string, std::string> env) {
  StationProcess p(workdir, std::move(args), std::move(env));
  // The command gets up to five minutes to finish; on time-out the status is -1 and the destructor
  // of p kills the station.
  int status = p.wait_exit(std::chrono::minutes(5));
  // Standard output comes first and then error, not interleaved in the order they were printed.
  output = p.terminal() + p.errors();
  return status;
}

}  // namespace halvik::test
