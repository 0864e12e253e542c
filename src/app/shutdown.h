#pragma once

#include "detect/station.h"

namespace halvik {

// The orderly end, steps 1 to 4: stop the tray icon, save the settings, close
// the detection stream, terminate the audio instance. Each step that fails
// (or has nothing to do yet) is skipped without a message.
void shutdown_station(Station& station);

// `exit`: shutdown_station, then ends the whole process, whichever thread
// calls it; running workers end with the process. The status is 0 for an
// orderly stop and 1 when the station ends because it cannot listen (no
// sound device), so a service manager sees the failure and can restart it.
[[noreturn]] void exit_station(Station& station, int status = 0);

}  // namespace halvik
