#pragma once

#include <sys/resource.h>

#include <optional>
#include <string>

namespace halvik {

// Raises the soft limit of open descriptors to the hard limit. The soft
// limit of a login session (often 1024) is what a flood of connections ran
// the station out of, and with it the files and sockets of its alerts; the
// GUI server bounds its connections, and the rest of the hard limit is kept
// for the alert path. Returns a line saying why the limit stays, or nothing.
std::optional<std::string> raise_descriptor_limit();

}  // namespace halvik
