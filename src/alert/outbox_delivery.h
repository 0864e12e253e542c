#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "alert/alert_parts.h"
#include "notify/outbox.h"
#include "notify/page_event.h"
#include "notify/send_result.h"
#include "station/notify_channels.h"

namespace halvik {

struct Station;

// An e-mail of the alert path, as its delivery is kept.
struct OutgoingMail {
  std::string tone_set;  // section name
  std::string kind;      // "text", "MP3", "AMR", "WAV": for the log and the GUI
  std::string to, subject, body;
  std::string attach;  // relative to the working directory; "" for none
  std::string about;   // what the e-mail is for, as the mail part takes it
  // When the recording it carries ended (epoch), for the delivery time
  // metric; 0 for an e-mail without one.
  double recording_end = 0;
};

// An event of a page through one notify.cfg channel.
struct OutgoingEvent {
  ChannelTarget target;
  std::string event;  // kPageEvent or kRecordingEvent
  PageEvent page;     // without its id: each delivery's own id goes in
  double duration_s = 0;
  std::string title, body;   // for push channels
  std::string mp3;           // relative to the working directory; "" for none
  double recording_end = 0;  // as OutgoingMail's
};

// The Kelo audio alert of a page.
struct OutgoingKeloAudio {
  std::string tone_set;
  std::string tone_id;  // the tone set's Kelo id
  double alert_time = 0;
  std::string mp3;  // absolute, or relative to the working directory
  std::string prealert_id;
};

// The upload of a group's recordings.
struct OutgoingUpload {
  std::string tone_set;  // the first page's
  bool ftp = true;       // else SFTP
  std::string server, user, remote_path;
  std::vector<std::string> files;  // absolute, or relative to the working directory
};

// The alert path's deliveries, each kept in the station's outbox from before
// its first attempt until it is delivered, and tried again after failures
// until it expires. The first attempt is the one the alert path always made
// (an e-mail's three tries, say), on the caller's thread; the retries run on
// the retry worker, through the same parts.
class OutboxDelivery {
 public:
  OutboxDelivery(Station& station, const AlertParts& parts) : station_(station), parts_(parts) {}

  // Each writes its delivery to the outbox, makes the first attempt and
  // reports it: the attempt's result. A delivery that cannot be written to
  // the outbox is still attempted (only its retries are lost), with a line.
  SendResult mail(const OutgoingMail& mail);
  SendResult event(const OutgoingEvent& event);
  // A health notice through one channel (`health.id` is the delivery's own).
  SendResult health(const ChannelTarget& target, const HealthEvent& health);
  SendResult kelo_audio(const OutgoingKeloAudio& kelo);
  SendResult upload(const OutgoingUpload& upload);

  // One round of retries: every entry due by the station's clock is
  // attempted and reported, earliest first. Returns how many were attempted.
  size_t retry_due();
  // The retry worker's loop: retry_due whenever an entry falls due. Never
  // returns; run on a thread of its own.
  void run_retries();

 private:
  SendResult deliver(NewOutboxEntry delivery);
  // One attempt of an entry as the outbox holds it.
  SendResult attempt(const OutboxEntry& entry);
  SendResult attempt_mail(const OutboxEntry& entry);
  SendResult attempt_event(const OutboxEntry& entry);
  SendResult attempt_kelo(const OutboxEntry& entry);
  SendResult attempt_upload(const OutboxEntry& entry);
  // Tells the outbox (and the log) how the attempt went; on expiry tells
  // the administrator.
  void report(const OutboxEntry& entry, const SendResult& result, bool retry);
  void notify_admin(const OutboxEntry& entry);
  // With keep_wav 0, the WAVs a retried delivery sent and the dispatch kept
  // for it (see the dispatch's WAV removal) go once nothing pending sends them.
  void remove_kept_wavs(const OutboxEntry& entry);
  // The metrics of a delivery made: its count and, where it has them, the
  // times from the match or the end of its recording.
  void count_delivery(const OutboxEntry& entry);
  double expire_hours() const;

  Station& station_;
  const AlertParts& parts_;
};

// The outbox's channel of a notify.cfg channel type.
DeliveryChannel delivery_channel(ChannelType type);

// "MP3 e-mail for tone set Tone1 to a@b.org, c@d.org": how log lines and the
// GUI name a delivery.
std::string delivery_label(const OutboxEntry& entry);

}  // namespace halvik
