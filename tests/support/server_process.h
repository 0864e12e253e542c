#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace halvik::test {

// A test server run as a child process (a Python script under
// /usr/bin/python3) that prints "PORT <n>" once it accepts connections on
// 127.0.0.1. Stopped (SIGTERM, then SIGKILL) when the object goes away.
class ServerProcess {
 public:
  // Starts `argv` and waits (at most 30 s) for its port; throws naming `what`
  // when it does not come up.
  ServerProcess(const std::string& what, std::vector<std::string> argv);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  // Stops the server now (also done by the destructor).
  void stop();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that accepts TCP connections and never says a word
// (the kernel completes the connection; nobody reads or writes), held open
// for the life of the object. A dead server for time-out tests.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace halvik::test
