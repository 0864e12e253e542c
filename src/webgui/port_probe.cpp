/*
 * Finds the GUI's start-up port by connecting on loopback: an accepted connect means the port is
 * taken, so probe_gui_port steps up one port at a time until a connect fails, giving up at 65535.
 */
#include "webgui/port_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/logger.h"

namespace halvik {

bool loopback_port_in_use(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A socket that cannot be made counts as a free port.
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::optional<long long> probe_gui_port(long long port) {
  constexpr long long kHighest = 65535;
  if (port < 1 || port > kHighest) {
    print("gui_remote_access_port " + std::to_string(port) +
          " is not a port number (1 to 65535); the GUI is not started");
    return std::nullopt;
  }
  while (loopback_port_in_use(static_cast<int>(port))) {
    // Checking before the increment keeps the port within 65535, so the casts to int and uint16_t
    // never wrap.
    if (port == kHighest) {
      print("No free GUI port up to 65535; the GUI is not started");
      return std::nullopt;
    }
    ++port;
    print("Desired port was in use, trying port " + std::to_string(port) + " instead");
  }
  return port;
}

}  // namespace halvik
