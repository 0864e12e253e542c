#pragma once

namespace halvik::test {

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

// A port on 127.0.0.1 that nobody listens on now: a server that is down.
int free_port();

}  // namespace halvik::test
