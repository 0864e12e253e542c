#pragma once

#include "app/station.h"

namespace halvik {

// The orderly end, steps 1 to 4: stop the tray icon, save the settings, close
// the detection stream, terminate the audio instance. Each step that fails
// (or has nothing to do yet) is skipped without a message.
void shutdown_station(Station& station);

// `exit`: shutdown_station, then ends the whole process with status 0,
// whichever thread calls it; running workers end with the process.
[[noreturn]] void exit_station(Station& station);

}  // namespace halvik
