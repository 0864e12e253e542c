#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "alert/alert_parts.h"
#include "alert/deliveries.h"
#include "alert/outbox_delivery.h"
#include "alert/page_text.h"
#include "alert/recording.h"
#include "alert/workers.h"
#include "detect/tone_set.h"
#include "station/alert_registry.h"

namespace halvik {

struct Station;
struct Receiver;

// The alert workers of a station: one per recognised page, started by the
// detector. A worker takes its page out of detection, starts the prealert
// (beside the recording), runs the alert command, sends the early text e-mail and registers the
// page; the worker that creates a group records for it and dispatches every page of it.
//
// Workers are detached threads that hold the service (shared) and the
// station; the station outlives them because the process ends through
// exit_station, never by returning from the start-up. Tests wait for
// workers().wait_idle() before the station goes.
class AlertService : public std::enable_shared_from_this<AlertService> {
 public:
  static std::shared_ptr<AlertService> create(Station& station, AlertParts parts);

  // Starts the alert worker of `toneset` (detached), heard by `receiver`
  // (null: the station's one input; receivers live as long as the process).
  // A worker that cannot be started is logged, and its tone set goes back
  // into detection.
  void start_alert(const std::string& toneset, const Receiver* receiver = nullptr);

  // `alert`: the body of one alert worker.
  void alert(const std::string& toneset, const Receiver* receiver = nullptr);

  // No recording stream is opened after this returns (the orderly exit).
  void close_recordings();

  // The orderly exit, before the sound goes: lets the running alerts finish
  // their deliveries for at most `seconds` of the station's clock, then logs
  // each delivery it had to cut short, naming the tone set and what was not
  // delivered. True when nothing was cut short.
  bool finish_deliveries(double seconds);

  Workers& workers() { return workers_; }
  // The deliveries through the outbox, and their retries.
  OutboxDelivery& outbox() { return outbox_; }
  const AlertParts& parts() const { return parts_; }

  // `playback_token`: the tone set index of the worker that plays back, or kNoPlayback.
  std::atomic<long long> playback_token{kNoPlayback};

 private:
  AlertService(Station& station, AlertParts parts) : station_(station), parts_(std::move(parts)) {}

  // What a worker's alert still owes, told when the exit asks: before
  // dispatch the recording and every e-mail of the group's pages, then the
  // e-mails not yet sent.
  struct Owed {
    std::mutex mutex;
    std::string toneset;
    AlertRegistry::GroupRef group;  // once the page is registered
    std::string text;               // set by dispatch; empty before
  };
  // The first phase's state of one worker.
  struct Page {
    std::shared_ptr<Owed> owed = std::make_shared<Owed>();
    const Receiver* receiver = nullptr;
    bool resolved = false;  // the tone set was found in the tables in force
    ToneSet set;
    long long index = 0;
    AlertEntry entry;
    RecordingNames names;
    std::string subject;
    std::string body;
  };
  // Which recordings of the group were made whole (under the group's names).
  struct GroupFiles {
    bool mp3 = false;       // by ffmpeg
    bool amr = false;       // by ffmpeg or the station's own encoder
    double duration_s = 0;  // the recording's length; 0 when none was made
    double ended = 0;       // when the recording ended (epoch); 0 when none was made
  };

  // What a worker does before its page is registered, in this order.
  void take_up_page(const std::string& toneset, Page& page);
  // The page event of every notify.cfg channel that takes it, each on a
  // worker of its own beside the recording.
  void send_page_events(const Page& page);
  void run_alert_command(const Page& page);
  void send_early_text_mail(const Page& page);
  // The e-mail of a page to its text list, as a job for a worker of its own;
  // owed from now until the job ends.
  std::function<void()> text_mail_job(const std::string& toneset, const std::string& label,
                                      const std::string& list, const std::string& subject,
                                      const std::string& body);

  void group_worker(Page& page, const AlertRegistry::GroupRef& group);
  GroupFiles record_group(const Page& page, const AlertRegistry::GroupRef& group);
  GroupFiles convert(const Page& page, const std::vector<int16_t>& mono);
  // The station's own AMR encoder: "" when it wrote the AMR, else why not.
  std::string encode_amr(const std::string& amr_path, const std::vector<int16_t>& mono);
  // Sends every page of the group once it is recorded (dispatch.cpp).
  class Dispatch;
  void dispatch(const Page& page, const AlertRegistry::GroupRef& group, const GroupFiles& files,
                std::vector<AlertEntry>& returned);
  void outer_failure(const AlertRegistry::GroupRef& group, std::vector<AlertEntry>& returned);

  // Posts the page's prealert on a worker of its own; the audio post takes
  // its id (take_prealert) and waits for it there, never the recording.
  void post_prealert(const Page& page, const std::string& api_key);
  // The page's pending prealert id, removed from the pending ones; invalid
  // when none was posted.
  std::shared_future<std::string> take_prealert(const AlertEntry& entry);
  // Waits for the id; "" when there is none.
  static std::string prealert_id(const std::shared_future<std::string>& id);

  // Runs `job` on a detached worker of its own; a failure to start is logged.
  void detach(const std::string& name, std::function<void()> job);
  // Schedules the return of `entry`'s tone set to detection after `delay` s.
  void schedule_return(const AlertEntry& entry, double delay, std::vector<AlertEntry>& returned);
  std::string absolute(const std::string& relative) const;
  bool exists(const std::string& relative) const;

  Station& station_;
  AlertParts parts_;
  // Every delivery through the outbox; uses parts_, so it comes after it.
  OutboxDelivery outbox_{station_, parts_};
  Workers workers_;
  Deliveries deliveries_;
  // Held while a recording stream is opened; `closing_` ends the opening.
  std::mutex audio_mutex_;
  bool closing_ = false;
  // Prealerts on their way, by tone set and alert time.
  std::mutex prealerts_mutex_;
  std::map<std::pair<std::string, double>, std::shared_future<std::string>> prealerts_;
};

}  // namespace halvik
