#pragma once

#include "alert/outbox_delivery.h"
#include "station/health_monitor.h"

namespace halvik {

struct Station;

// Tells the operator of every health condition that began or cleared: a log
// line, the `health` event of every notify.cfg channel that takes it and an
// e-mail to admin_email, each kept in the outbox until delivered. The GUI
// shows the conditions in force from the station's monitor.
class HealthNotices {
 public:
  HealthNotices(Station& station, OutboxDelivery& delivery)
      : station_(station), delivery_(delivery) {}

  // Takes the monitor's changes and tells each: the log line at once, each
  // delivery on a detached thread of its own (the caller is the main loop),
  // their retries on the outbox's worker. The delivery object outlives them
  // (it belongs to the alert service, held for the life of the process).
  void tell_changes();
  void tell(const HealthChange& change);

 private:
  Station& station_;
  OutboxDelivery& delivery_;
};

}  // namespace halvik
