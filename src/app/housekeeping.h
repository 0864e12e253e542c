#pragma once

#include "base/logger.h"
#include "station/station.h"

namespace halvik {

// Starts a new log file when the current one is more than a day old, and
// deletes regular files in `logfiles` and `audio` not modified for 30 days,
// except the SFTP host keys in `logfiles/known_hosts` and the recordings a
// pending delivery of the outbox sends.
// Failures reach the caller.
void delete_old_files(Station& station, Logger& logger);

// Rewrites "./logfiles/heartbeat.log" with the current time (text form of a
// double, no line end). Throws when the file cannot be written.
void write_heartbeat(Station& station);

}  // namespace halvik
