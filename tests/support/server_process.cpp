/*
 * Starts any program given as argv with its stdout on a pipe and waits up to 30 s for its first
 * line. The program is accepted only when that line begins with "PORT ", and the number after it
 * becomes port(). The destructor sends SIGTERM, waits up to 5 s in 50 ms steps, then uses SIGKILL.
 * read_json_lines parses a JSON-lines file one complete line at a time.
 */
#include "support/server_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace halvik::test {

ServerProcess::ServerProcess(std::vector<std::string> argv, const std::string& what) {
  // The pointers point into argv, which lives until the constructor ends, so they stay valid
  // through fork and execv.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    // execv does no PATH lookup, so argv[0] must be a path; _exit(127) runs only when exec fails.
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);

  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // 200 ms poll slices keep the deadline checked while the child is quiet.
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  // A missing or malformed first line leads to kill, reap and throw, so no child outlives a failed
  // construction.
  if (text.rfind("PORT ", 0) != 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the " + what + " did not start");
  }
  port_ = std::stoi(text.substr(5));
}

ServerProcess::~ServerProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& file) {
  std::string text = read_file(file);
  std::vector<nlohmann::json> out;
  size_t start = 0, end;
  // Only text followed by '\n' is parsed, and empty lines are skipped. Example: "{}\n\n{\"a\":1"
  // yields one object, while the unfinished line waits for its line end; a complete line that is
  // not JSON throws from nlohmann.
  while ((end = text.find('\n', start)) != std::string::npos) {
    if (end > start) out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

}  // namespace halvik::test
