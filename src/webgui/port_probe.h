#pragma once

#include <optional>

namespace halvik {

// The start-up probe for a free GUI port: tries to connect to `port` on the
// IPv4 loopback interface; while a connection is accepted (the port is in
// use) it raises the port by 1 and prints "Desired port was in use, trying
// port N instead". Returns the first port that refuses a connection. Past
// 65535 (or for a `port` that is no port number) it prints why and returns
// nothing: the station then runs without a GUI.
std::optional<long long> probe_gui_port(long long port);

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool loopback_port_in_use(int port);

}  // namespace halvik
