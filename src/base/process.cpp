#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace halvik {

namespace {

// How every child starts: default signal dispositions, nothing blocked,
// standard input from /dev/null and only the descriptors set up here besides
// 0, 1 and 2. A child reading the station's input would take the operator's
// terminal: a station in the background would be stopped (SIGTTIN/SIGTTOU)
// at its first page, and in the foreground a child may leave the terminal
// without echo.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_init(&attr_);
    // Every signal a program can handle; not the two the C library keeps
    // for itself between the classic and the real-time signals.
    sigset_t all, none;
    sigemptyset(&all);
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP && (sig < 32 || sig >= SIGRTMIN)) sigaddset(&all, sig);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void dup_to(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }

  // Starts `argv`; argv[0] through the search path unless it holds a "/".
  // Returns the child's id, or the error number.
  int spawn(const std::vector<std::string>& argv, pid_t& pid) {
    if (argv.empty()) return EINVAL;
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return posix_spawnp(&pid, args[0], &actions_, &attr_, args.data(), environ);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The status of a child that ended, waiting for it through interruptions.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fd, O_CLOEXEC) != 0)
      throw ProcessError(std::string("no pipe for a child process: ") + std::strerror(errno));
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_read() {
    if (fd[0] >= 0) ::close(fd[0]);
    fd[0] = -1;
  }
  void close_write() {
    if (fd[1] >= 0) ::close(fd[1]);
    fd[1] = -1;
  }
};

class SystemChildOutput final : public ChildOutput {
 public:
  explicit SystemChildOutput(const std::vector<std::string>& argv) {
    SpawnSetup setup;
    setup.dup_to(out_.fd[1], STDOUT_FILENO);
    setup.dup_to(err_.fd[1], STDERR_FILENO);
    const int error = setup.spawn(argv, pid_);
    if (error != 0) throw ProcessError(std::strerror(error));
    out_.close_write();
    err_.close_write();
  }

  ~SystemChildOutput() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);  // given up before the end: nobody reads its output any more
      wait_for(pid_);
    }
  }

  size_t read(char* out, size_t bytes) override {
    size_t got = 0;
    while (got < bytes && out_.fd[0] >= 0) {
      pollfd fds[2] = {{out_.fd[0], POLLIN, 0}, {err_.fd[0], POLLIN, 0}};
      if (::poll(fds, err_.fd[0] >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        throw ProcessError(std::strerror(errno));
      }
      if (fds[1].revents) read_messages();
      if (!fds[0].revents) continue;
      const ssize_t n = ::read(out_.fd[0], out + got, bytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw ProcessError(std::strerror(errno));
      if (n == 0) {
        out_.close_read();
        finish();
      } else {
        got += static_cast<size_t>(n);
      }
    }
    return got;
  }

  int exit_status() const override { return status_; }
  const std::string& messages() const override { return messages_; }

 private:
  // Keeps the child's messages as far as a message line needs them; reading
  // on keeps it from stalling on a full pipe.
  void read_messages() {
    char buf[4096];
    const ssize_t n = ::read(err_.fd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      err_.close_read();
      return;
    }
    if (messages_.size() < 4096) messages_.append(buf, static_cast<size_t>(n));
  }

  // At the end of the output: the rest of its messages, then its status.
  void finish() {
    while (err_.fd[0] >= 0) read_messages();
    status_ = wait_for(pid_);
    pid_ = -1;
  }

  Pipe out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string messages_;
};

class SystemProcesses final : public ProcessRunner {
 public:
  int run_and_wait(const std::vector<std::string>& argv) override {
    SpawnSetup setup;
    pid_t pid;
    if (setup.spawn(argv, pid) != 0) return -1;
    return wait_for(pid);
  }

  std::unique_ptr<ChildOutput> start_reading(const std::vector<std::string>& argv) override {
    return std::make_unique<SystemChildOutput>(argv);
  }

  void start_shell(const std::string& command, std::function<void()> ended) override {
    start({"/bin/sh", "-c", command}, std::move(ended));
  }

  void start_detached(const std::vector<std::string>& argv) override { start(argv, nullptr); }

 private:
  void start(const std::vector<std::string>& argv, std::function<void()> ended) {
    SpawnSetup setup;
    pid_t pid;
    const int error = setup.spawn(argv, pid);
    if (error != 0)
      throw ProcessError((argv.empty() ? std::string() : argv[0]) + ": " + std::strerror(error));
    // Nobody waits for the command; a small thread of its own reaps it. It
    // touches nothing of the station but what `ended` holds itself, so ending
    // the process ends it safely.
    try {
      std::thread([pid, ended = std::move(ended)] {
        wait_for(pid);
        if (ended) ended();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the child stays a zombie until the station ends.
    }
  }
};

}  // namespace

ProcessRunner& system_processes() {
  static SystemProcesses runner;
  return runner;
}

ProgramEnd run_to_end(ProcessRunner& processes, const std::vector<std::string>& argv,
                      bool keep_output) {
  ProgramEnd end;
  try {
    auto child = processes.start_reading(argv);
    char block[4096];
    size_t n;
    do {
      n = child->read(block, sizeof block);
      if (keep_output && end.messages.size() < sizeof block)
        end.messages.append(block, std::min(n, sizeof block - end.messages.size()));
    } while (n == sizeof block);
    end.status = child->exit_status();
    end.messages += child->messages();
  } catch (const std::exception& e) {
    end.messages = e.what();
  }
  return end;
}

}  // namespace halvik
