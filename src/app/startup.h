#pragma once

#include "app/command_line.h"

namespace halvik {

// Runs the station as the command line asks: the start-up stages, then the
// main loop until SIGINT or SIGTERM asks for the orderly end. Returns the
// process's exit status (0 after an orderly end, 1 when start-up failed).
int run_station(const CommandLine& command_line);

}  // namespace halvik
