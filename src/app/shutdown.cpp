#include "app/shutdown.h"

#include <unistd.h>

#include <mutex>

namespace halvik {

void shutdown_station(Station& station, const std::function<void()>& finish_alerts) {
  // The display mode stopped its tray icon before calling this; without a
  // display there is none. The settings are saved unless the operator edited
  // the file meanwhile: a hand edit is never overwritten.
  station.config_file.write_at_exit(*station.settings.get());
  // Detection ends first, so no page starts an alert while the running ones
  // finish; the sound source stays open for their recordings.
  try {
    station.detection_stream.reset();
  } catch (...) {
  }
  try {
    if (finish_alerts) finish_alerts();
  } catch (...) {
  }
  // Brokers learn at once that the station is gone (else by the last will,
  // after their keep-alive); deliveries not yet made stay in the outbox.
  try {
    station.channels.close();
  } catch (...) {
  }
  try {
    station.audio.reset();
  } catch (...) {
  }
}

void exit_station(Station& station, int status, const std::function<void()>& finish_alerts) {
  // A second caller (a signal during a GUI exit, say) waits for the first to
  // end the process instead of saving and closing a second time.
  static std::mutex once;
  once.lock();
  shutdown_station(station, finish_alerts);
  // Detached workers may still run: end the process without running static
  // destructors under their feet. Everything printed is already on disk.
  ::_exit(status);
}

}  // namespace halvik
