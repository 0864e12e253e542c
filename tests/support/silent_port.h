#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
// A UDP port on 127.0.0.1 that nobody uses now.
int free_udp_port();

// Sends datagrams to a port of 127.0.0.1, as a scanner's recorder does.
class UdpSender {
 public:
  explicit UdpSender(int port);
  ~UdpSender();
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;
  // One datagram; throws std::runtime_error when it cannot be sent.
  void send(const std::string& datagram) const;
  // 16-bit samples, little-endian, in datagrams of `per_datagram` samples.
  void send_samples(const std::vector<int16_t>& samples, size_t per_datagram) const;
  // The same at about real time at `rate`: 50 ms a datagram.
  void send_at_real_time(const std::vector<int16_t>& samples, int rate) const;

 private:
  int fd_;
  sockaddr_in to_{};
};

}  // namespace halvik::test
