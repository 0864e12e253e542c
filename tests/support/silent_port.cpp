/*
 * Loopback socket helpers for tests. SilentPort binds a TCP socket to port 0, so the kernel picks
 * a free port, reads the number back with getsockname and keeps listening without ever accepting.
 * free_port and free_udp_port do the same bind but close the socket at once and return the number.
 * UdpSender sends raw datagrams to a loopback port and can split 16-bit samples into little-endian
 * datagrams, optionally paced at 50 ms each.
 */
#include "support/silent_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace halvik::test {

SilentPort::SilentPort() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then fills in the chosen one.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  // Up to the backlog of 16, the kernel completes connections and queues them without accept,
  // which is what leaves clients connected but unanswered.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port_ = ntohs(address.sin_port);
}

SilentPort::~SilentPort() {
  // Closing the listening socket makes later connects to this port get refused.
  if (fd_ >= 0) close(fd_);
}

namespace {
int free_port_of(int type) {
  // The same routine serves TCP and UDP by socket type; the socket is closed before returning, so
  // nothing holds the port afterwards.
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no free port on 127.0.0.1");
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

int free_port() {
  return free_port_of(SOCK_STREAM);
}

int free_udp_port() {
  return free_port_of(SOCK_DGRAM);
}

UdpSender::UdpSender(int port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
  if (fd_ < 0) throw std::runtime_error("socket failed");
  to_.sin_family = AF_INET;
  to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to_.sin_port = htons(static_cast<uint16_t>(port));
}

UdpSender::~UdpSender() {
  close(fd_);
}

void UdpSender::send(const std::string& datagram) const {
  // A short send counts as a failure just like an error, and errno's text goes into the message.
  if (sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
             sizeof to_) != static_cast<ssize_t>(datagram.size()))
    throw std::runtime_error(std::string("sendto failed: ") + std::strerror(errno));
}

void UdpSender::send_samples(const std::vector<int16_t>& samples, size_t per_datagram) const {
  for (size_t i = 0; i < samples.size(); i += per_datagram) {
    // The last datagram may be shorter: 250 samples at 100 per datagram give 100, 100 and 50.
    const size_t n = std::min(per_datagram, samples.size() - i);
    std::string datagram(n * 2, '\0');
    for (size_t k = 0; k < n; ++k) {
      // The cast to uint16_t keeps the two's-complement bits, and the low byte goes first.
      // Example: -2 is 0xfffe and becomes the bytes 0xfe, 0xff.
      const auto v = static_cast<uint16_t>(samples[i + k]);
      datagram[2 * k] = static_cast<char>(v & 0xff);
      datagram[2 * k + 1] = static_cast<char>(v >> 8);
    }
    send(datagram);
  }
}

void UdpSender::send_at_real_time(const std::vector<int16_t>& samples, int rate) const {
  // rate / 20 samples make 50 ms of sound; at 8000 Hz that is 400 samples per datagram.
  const size_t per_datagram = static_cast<size_t>(rate / 20);
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < samples.size(); i += per_datagram) {
    send_samples({samples.begin() + static_cast<long>(i),
                  samples.begin() + static_cast<long>(std::min(samples.size(), i + per_datagram))},
                 per_datagram);
    // Sleeping until start plus 50 ms times the datagrams sent, rather than 50 ms after each send,
    // keeps the pace from drifting by the time spent sending.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(50 * (i / per_datagram + 1)));
  }
}

}  // namespace halvik::test
