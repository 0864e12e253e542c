/*
 * Starts a Python test script as a child whose stdout is a pipe. It reads until the first line
 * end, EOF or 30 s, and takes the port from a leading "PORT <n>". Any other outcome kills and
 * reaps the child and throws. stop() and the destructor end the child through end_child().
 */
#include "support/python_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace halvik::test {

PythonServer::PythonServer(const std::string& script, const std::vector<std::string>& args,
                           const std::string& what) {
  // Both the interpreter and the script have fixed paths, so execv needs no PATH search.
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   HALVIK_SOURCE_DIR "/tests/support/" + script};
  argv.insert(argv.end(), args.begin(), args.end());

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // In the child, stdout goes onto the pipe's write end and both original ends are closed, so the
  // parent sees EOF once the child exits.
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> c_args;
    for (auto& a : argv) c_args.push_back(a.data());
    c_args.push_back(nullptr);
    execv(c_args[0], c_args.data());
    _exit(127);
  }
  // The parent drops its copy of the write end; otherwise read would never return 0 after the
  // child dies.
  close(out[1]);

  // The server prints "PORT <n>" once it accepts connections.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // A 200 ms poll keeps the 30 s deadline checked even while nothing is written.
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (text.rfind("PORT ", 0) != 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the " + what + " did not start");
  }
  // Example: "PORT 41234\n" gives 41234, since stoi stops at the line end.
  port_ = std::stoi(text.substr(5));
}

PythonServer::~PythonServer() {
  stop();
}

void PythonServer::stop() {
  if (pid_ <= 0) return;
  const pid_t pid = pid_;
  // pid_ is cleared before end_child, so a second stop() does nothing.
  pid_ = -1;
  end_child(pid);
}

void end_child(pid_t pid) {
  kill(pid, SIGTERM);
  // 100 checks 50 ms apart give the 5 s grace after SIGTERM.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace halvik::test
