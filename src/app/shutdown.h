#pragma once

#include <functional>

#include "station/station.h"

namespace halvik {

// How long the orderly end lets running alerts finish their deliveries
// (seconds of the station's clock): a stop during a page still gets its
// message out, and a service manager's stop time-out (90 s by default) is
// not reached.
inline constexpr double kExitDeliverySeconds = 60;

// The orderly end (display mode has stopped its tray icon before): save the settings, close the
// detection stream (no page starts an alert any more), let the running alerts finish and close
// their recordings (`finish_alerts`; none before the alert service exists), terminate the audio
// instance. Each step that fails (or has nothing to do yet) is skipped without a message.
void shutdown_station(Station& station, const std::function<void()>& finish_alerts = nullptr);

// `exit`: shutdown_station, then ends the whole process, whichever thread
// calls it; running workers end with the process. The status is 0 for an
// orderly stop and 1 when the station ends because it cannot listen (no
// sound device), so a service manager sees the failure and can restart it.
[[noreturn]] void exit_station(Station& station, int status = 0,
                               const std::function<void()>& finish_alerts = nullptr);

}  // namespace halvik
