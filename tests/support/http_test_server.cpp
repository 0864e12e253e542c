#include "support/http_test_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace halvik::test {

HttpTestServer::HttpTestServer(HttpServerOptions options) : tls_(options.certificate.has_value()) {
  std::filesystem::create_directories(dir_ / "files");
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   HALVIK_SOURCE_DIR "/tests/support/http_server.py", "--dir",
                                   dir_.path().string()};
  if (options.certificate)
    argv.insert(argv.end(), {"--cert", options.certificate->cert.string(), "--key",
                             options.certificate->key.string()});
  if (options.proxy) argv.push_back("--proxy");

  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);

  // The server prints "PORT <n>" once it accepts connections.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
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
    throw std::runtime_error("the HTTP test server did not start");
  }
  port_ = std::stoi(text.substr(5));
}

HttpTestServer::~HttpTestServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string HttpTestServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpTestServer::put(const std::string& name, const std::string& bytes) const {
  std::ofstream out(dir_ / "files" / name, std::ios::binary);
  out << bytes;
}

std::vector<std::string> HttpTestServer::requests() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(dir_ / "requests.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace halvik::test
