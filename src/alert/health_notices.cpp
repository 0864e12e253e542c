/*
 * Turns the health changes that the station's monitor and each receiver's monitor report into
 * notices. tell_changes takes the changes from both sources and passes each to tell. tell writes
 * the log line at once, then starts one detached thread for each notify.cfg channel that takes the
 * health event and one more for the admin e-mail. Those threads call the shared delivery object by
 * reference, so it must outlive them.
 */
#include "alert/health_notices.h"

#include <functional>
#include <thread>

#include "base/local_time.h"
#include "base/logger.h"
#include "notify/notify_config.h"
#include "station/station.h"

namespace halvik {

namespace {

// A failure inside the job, or in starting its thread, is only logged. A notice that cannot go
// never stops the other notices or the caller.
void deliver_aside(const std::string& what, std::function<void()> job) {
  try {
    std::thread([what, job = std::move(job)] {
      try {
        job();
      } catch (const std::exception& e) {
        print_trace(what, e);
      }
    }).detach();
  } catch (const std::exception& e) {
    print_trace("starting the " + what, e);
  }
}

}  // namespace

void HealthNotices::tell_changes() {
  for (const HealthChange& change : station_.health.take_changes()) tell(change);
  // Station-wide changes are told first, then each receiver's changes in the order of
  // station_.receivers.
  for (const auto& receiver : station_.receivers)
    for (const HealthChange& change : receiver->health.take_changes()) tell(change);
}

void HealthNotices::tell(const HealthChange& change) {
  print("health: " + change.text + " at " + display_time(change.time));
  const auto settings = station_.settings.get();
  const std::string station = settings->instance_id;
  HealthEvent event;
  event.station = station;
  event.condition = std::string(condition_id(change.condition));
  event.begins = change.begins;
  event.tone_set = change.tone_set;
  event.text = change.text;
  event.epoch = change.time;
  event.receiver = change.receiver;
  // Each delivery on a thread of its own: the main loop tells the changes
  // and must never wait for a server.
  for (const ChannelTarget& target : station_.channels.wanting("", kHealthEvent))
    deliver_aside("health event",
                  [&delivery = delivery_, target, event] { delivery.health(target, event); });
  // With no admin_email the channels still get their events; only the e-mail is skipped.
  if (settings->admin_email.empty()) return;
  const std::string subject =
      "Halvik" + (station.empty() ? std::string() : " " + station) + ": " + change.text;
  const std::string body = "The station " + (station.empty() ? std::string("") : station + " ") +
                           "reports at " + display_time(change.time) + ":\n\n" + change.text + "\n";
  deliver_aside(
      "health e-mail",
      [&delivery = delivery_,
       mail = OutgoingMail{change.tone_set, "Text", settings->admin_email, subject, body, "",
                           "the health notice " + std::string(condition_words(change.condition))}] {
        delivery.mail(mail);
      });
}

}  // namespace halvik
