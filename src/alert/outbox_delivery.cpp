/*
 * Builds an outbox entry for each outgoing mail, channel event, health event, Kelo audio alert and
 * upload, with its payload as JSON text, and makes the first attempt at once through deliver.
 * attempt picks the sender by channel and rebuilds the request from the payload alone, reading
 * keys and passwords from the current settings each time. report records the outcome in the
 * outbox, counts metrics and, on retries, removes WAVs nothing needs any more. run_retries loops
 * for the life of the worker, attempting due entries in batches and sleeping until the next one
 * falls due.
 */
#include "alert/outbox_delivery.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/local_time.h"
#include "base/logger.h"
#include "base/text.h"
#include "notify/mail.h"
#include "station/station.h"

namespace halvik {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// How long the retry worker sleeps at most before it looks again: a
// "retry now" from the GUI waits no longer than this.
constexpr double kRetryLook = 1.0;
// When more than this many are due, next_due is already past, the wait clamps to its 0.05 s floor
// and the rest follow about 50 ms later.
constexpr size_t kRetryBatch = 8;

// A missing key or a value of another type reads as empty. A damaged or older payload then gives
// blanks instead of a JSON type exception.
std::string text_of(const json& payload, const char* key) {
  const auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads 0 when absent or not a number; count_delivery treats 0 as "no time recorded".
double number_of(const json& payload, const char* key) {
  const auto it = payload.find(key);
  return it != payload.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

DeliveryChannel delivery_channel(ChannelType type) {
  switch (type) {
    case ChannelType::webhook:
      return DeliveryChannel::webhook;
    case ChannelType::mqtt:
      return DeliveryChannel::mqtt;
    case ChannelType::apprise:
      return DeliveryChannel::apprise;
  }
  // Reached only for a value outside the listed enumerators, which then goes out as a webhook.
  return DeliveryChannel::webhook;
}

// For example, "MP3 e-mail to crew for tone set Tone1", or just the description for a health
// notice with no tone set.
std::string delivery_label(const OutboxEntry& entry) {
  // A station's own notice (health) belongs to no tone set.
  return entry.tone_set.empty() ? entry.description
                                : entry.description + " for tone set " + entry.tone_set;
}

SendResult OutboxDelivery::mail(const OutgoingMail& mail) {
  NewOutboxEntry delivery;
  delivery.channel = DeliveryChannel::mail;
  delivery.tone_set = mail.tone_set;
  delivery.description = mail.kind + " e-mail to " + plan_recipients(mail.to, "none").text;
  delivery.payload = json{{"to", mail.to},       {"subject", mail.subject},
                          {"body", mail.body},   {"attach", mail.attach},
                          {"about", mail.about}, {"recording_end", mail.recording_end}}
                         .dump();
  // Listing the attachment lets outbox.needs_file see that this entry still sends it. The WAV's
  // removal after the dispatch, and remove_kept_wavs, then keep it for the retry.
  if (!mail.attach.empty()) delivery.files.push_back(mail.attach);
  return deliver(std::move(delivery));
}

SendResult OutboxDelivery::event(const OutgoingEvent& event) {
  NewOutboxEntry delivery;
  delivery.channel = delivery_channel(event.target.type);
  delivery.tone_set = event.page.tone_set;
  delivery.description = event.event + " event through " + event.target.description;
  // The channel is named, not copied: its URL, secret or password is read
  // from notify.cfg at each attempt and never stored in the outbox.
  delivery.payload = json{{"channel", event.target.name},
                          {"event", event.event},
                          {"station", event.page.station},
                          {"description", event.page.description},
                          {"epoch", event.page.epoch},
                          {"receiver", event.page.receiver},
                          {"duration_s", event.duration_s},
                          {"title", event.title},
                          {"body", event.body},
                          {"mp3", event.mp3},
                          {"recording_end", event.recording_end}}
                         .dump();
  // An event without audio lists no file, so it holds no recording back from removal.
  if (!event.mp3.empty()) delivery.files.push_back(event.mp3);
  return deliver(std::move(delivery));
}

SendResult OutboxDelivery::health(const ChannelTarget& target, const HealthEvent& health) {
  NewOutboxEntry delivery;
  delivery.channel = delivery_channel(target.type);
  delivery.tone_set = health.tone_set;
  delivery.description = "health event through " + target.description;
  delivery.payload = json{{"channel", target.name},    {"event", kHealthEvent},
                          {"station", health.station}, {"condition", health.condition},
                          {"begins", health.begins},   {"text", health.text},
                          {"epoch", health.epoch},     {"receiver", health.receiver}}
                         .dump();
  return deliver(std::move(delivery));
}

SendResult OutboxDelivery::kelo_audio(const OutgoingKeloAudio& kelo) {
  NewOutboxEntry delivery;
  delivery.channel = DeliveryChannel::kelo;
  delivery.tone_set = kelo.tone_set;
  delivery.description = "Kelo audio alert of tone " + kelo.tone_id;
  // The API key is read from config.cfg at each attempt, never stored here.
  delivery.payload = json{
      {"tone_id", kelo.tone_id},
      {"alert_time", kelo.alert_time},
      {"mp3", kelo.mp3},
      {"prealert_id",
       kelo.prealert_id}}.dump();
  delivery.files.push_back(kelo.mp3);
  return deliver(std::move(delivery));
}

SendResult OutboxDelivery::upload(const OutgoingUpload& upload) {
  NewOutboxEntry delivery;
  delivery.channel = DeliveryChannel::upload;
  delivery.tone_set = upload.tone_set;
  std::string names;
  for (const auto& file : upload.files) names += " " + fs::path(file).filename().string();
  delivery.description =
      std::string(upload.ftp ? "FTP" : "SFTP") + " upload to " + upload.server + " of" + names;
  // The password is read from config.cfg at each attempt, never stored here.
  delivery.payload = json{
      {"ftp", upload.ftp},
      {"server", upload.server},
      {"user", upload.user},
      {"remote_path", upload.remote_path},
      {"files",
       upload.files}}.dump();
  delivery.files = upload.files;
  return deliver(std::move(delivery));
}

// The entry is kept before the attempt, so a crash during the attempt still leaves it for a retry.
// The result goes back to the caller either way, for example so that the dispatch can mark a page
// not delivered.
SendResult OutboxDelivery::deliver(NewOutboxEntry delivery) {
  OutboxEntry entry;
  bool kept = true;
  try {
    entry = station_.outbox.add(delivery);
  } catch (const std::exception& e) {
    // The attempt still goes: only a retry after a failure is lost.
    print("the outbox cannot keep the " + delivery.description + " for tone set " +
          delivery.tone_set + " (" + e.what() + ") - it is sent without retries");
    // This bare entry has no outbox id, so report is skipped: there is nothing to mark delivered
    // or failed.
    kept = false;
    entry.channel = delivery.channel;
    entry.tone_set = delivery.tone_set;
    entry.description = delivery.description;
    entry.payload = delivery.payload;
    entry.files = delivery.files;
  }
  // The first attempt runs on the caller's thread; only retries run on the retry worker.
  const SendResult result = attempt(entry);
  // Passing retry false leaves the WAV files alone after a first attempt.
  if (kept) report(entry, result, false);
  return result;
}

// Every std::exception, including a payload that no longer parses, becomes a failed result. The
// entry is then retried or given up like any other failure, and never escapes to the caller or the
// retry loop.
SendResult OutboxDelivery::attempt(const OutboxEntry& entry) {
  try {
    switch (entry.channel) {
      case DeliveryChannel::mail:
        return attempt_mail(entry);
      case DeliveryChannel::webhook:
      case DeliveryChannel::mqtt:
      case DeliveryChannel::apprise:
        return attempt_event(entry);
      case DeliveryChannel::kelo:
        return attempt_kelo(entry);
      case DeliveryChannel::upload:
        return attempt_upload(entry);
    }
    return {0, "unknown delivery channel"};
  } catch (const std::exception& e) {
    return {0, e.what()};
  }
}

SendResult OutboxDelivery::attempt_mail(const OutboxEntry& entry) {
  const json payload = json::parse(entry.payload);
  std::string attach = text_of(payload, "attach");
  std::string body = text_of(payload, "body");
  // The attachment is checked again at each attempt, relative to workdir, since it may have gone
  // between attempts.
  if (!attach.empty() && !fs::is_regular_file(station_.workdir / attach)) {
    // Removed by hand meanwhile: the page itself must still reach the crews.
    print("the recording " + attach + " of the " + delivery_label(entry) +
          " no longer exists - sending the e-mail without it");
    body += "\n\nThe recording of this page is missing.";
    attach.clear();
  }
  return parts_.mail(text_of(payload, "to"), text_of(payload, "subject"), body, attach,
                     text_of(payload, "about"), entry.id);
}

SendResult OutboxDelivery::attempt_event(const OutboxEntry& entry) {
  const json payload = json::parse(entry.payload);
  PageEvent page{entry.id,
                 text_of(payload, "station"),
                 entry.tone_set,
                 text_of(payload, "description"),
                 number_of(payload, "epoch"),
                 text_of(payload, "receiver")};
  ChannelMessage message;
  message.event = text_of(payload, "event");
  // Health events carry no recording. A missing "begins" reads as true. The title and body are
  // both "Halvik <station>: <text>".
  if (message.event == kHealthEvent) {
    const bool begins = payload.value("begins", true);
    message.json =
        health_event_json({entry.id, page.station, text_of(payload, "condition"), begins,
                           entry.tone_set, text_of(payload, "text"), page.epoch, page.receiver});
    message.title = "Halvik " + page.station + ": " + text_of(payload, "text");
    message.body = message.title;
    return station_.channels.send(station_.processes, text_of(payload, "channel"), entry.id,
                                  message);
  }
  // Only the recording event carries the duration; every other page event gets the plain page
  // JSON.
  message.json = message.event == kRecordingEvent
                     ? recording_event_json(page, number_of(payload, "duration_s"))
                     : page_event_json(page);
  message.title = text_of(payload, "title");
  message.body = text_of(payload, "body");
  const std::string mp3 = text_of(payload, "mp3");
  if (!mp3.empty()) {
    // A recording removed since the entry was made does not fail the event: it goes without audio.
    if (fs::is_regular_file(station_.workdir / mp3))
      message.mp3 = station_.workdir / mp3;
    else
      print("the recording " + mp3 + " of the " + delivery_label(entry) +
            " no longer exists - sending the event without it");
  }
  return station_.channels.send(station_.processes, text_of(payload, "channel"), entry.id, message);
}

SendResult OutboxDelivery::attempt_kelo(const OutboxEntry& entry) {
  const json payload = json::parse(entry.payload);
  const std::string key = station_.settings.get()->kelo_api_key;
  // A key removed from config.cfg makes every attempt fail. The entry is then retried until it
  // expires instead of being dropped at once.
  if (key.empty()) return {0, "config.cfg has no kelo_api_key any more"};
  const std::string mp3 = text_of(payload, "mp3");
  const bool sent = parts_.kelo_audioalert(
      text_of(payload, "tone_id"), number_of(payload, "alert_time"),
      (station_.workdir / mp3).string(), key, text_of(payload, "prealert_id"));
  if (sent) return {1, "Kelo audio alert sent"};
  return {0, "the Kelo service did not take the audio alert (see the lines above)"};
}

SendResult OutboxDelivery::attempt_upload(const OutboxEntry& entry) {
  const json payload = json::parse(entry.payload);
  std::vector<std::string> files;
  if (const auto it = payload.find("files"); it != payload.end() && it->is_array())
    for (const auto& file : *it)
      if (file.is_string()) files.push_back(file.get<std::string>());
  // A payload without "ftp" is sent by FTP.
  const bool ftp = payload.value("ftp", true);
  return (ftp ? parts_.upload_ftp : parts_.upload_sftp)(
      text_of(payload, "server"), text_of(payload, "user"),
      station_.settings.get()->upload_ftp_password, files, text_of(payload, "remote_path"));
}

// Marks the entry delivered or failed in the outbox and logs the outcome. When retry is true it
// also removes the WAVs this entry was the last to need, once the entry is done.
void OutboxDelivery::report(const OutboxEntry& entry, const SendResult& result, bool retry) {
  if (result.ok) {
    station_.outbox.delivered(entry.id);
    count_delivery(entry);
    if (retry) {
      // entry.attempts holds the failed attempts so far, so after two failures this prints
      // "attempt 3".
      print("delivered on attempt " + std::to_string(entry.attempts + 1) + ": the " +
            delivery_label(entry));
      remove_kept_wavs(entry);
    }
    return;
  }
  // An empty failure message is stored as "no reason given", so the log and the admin notice never
  // show a blank reason.
  const std::string reason = result.message.empty() ? "no reason given" : one_line(result.message);
  // The outbox decides from expire_hours whether this failure schedules another attempt or ends
  // the entry.
  const FailedAttempt failed = station_.outbox.failed_attempt(entry.id, reason, expire_hours());
  switch (failed.state) {
    case FailedAttempt::State::retry:
      print("delivery failed: the " + delivery_label(entry) + ": " + reason +
            " - trying again at " + display_time(failed.entry.next_attempt) + " (outbox entry " +
            entry.id + ")");
      break;
    case FailedAttempt::State::expired:
      print("delivery given up after " + std::to_string(failed.entry.attempts) + " attempts: the " +
            delivery_label(entry) + ": " + reason + " - moved to outbox/failed (outbox entry " +
            entry.id + ")");
      notify_admin(failed.entry);
      // Only a given-up entry counts as a failed delivery; a failure that will be retried is not
      // counted yet.
      station_.metrics.delivery_done(std::string(channel_name(entry.channel)), false);
      if (retry) remove_kept_wavs(entry);
      break;
    case FailedAttempt::State::unknown:
      // Nothing is logged or counted for an entry that has left the outbox.
      break;  // dropped from the GUI meanwhile
  }
}

// The success is counted first, so a payload that does not parse still counts. Latency is measured
// from the page's epoch (page events only) and from the end of the recording. For example,
// recording_end 1000.0 and now 1012.5 give 12.5 s.
void OutboxDelivery::count_delivery(const OutboxEntry& entry) {
  const std::string channel(channel_name(entry.channel));
  station_.metrics.delivery_done(channel, true);
  try {
    const json payload = json::parse(entry.payload);
    const double now = station_.clock.now();
    if (text_of(payload, "event") == kPageEvent && number_of(payload, "epoch") > 0)
      station_.metrics.page_event_latency(now - number_of(payload, "epoch"));
    if (number_of(payload, "recording_end") > 0)
      station_.metrics.recording_delivery_latency(channel,
                                                  now - number_of(payload, "recording_end"));
  } catch (const std::exception&) {
    // An entry whose payload does not read counts, without its times.
  }
}

void OutboxDelivery::remove_kept_wavs(const OutboxEntry& entry) {
  // With keep_wav set, every WAV stays and nothing here removes one.
  if (station_.settings.get()->keep_wav != 0) return;
  for (const auto& file : entry.files) {
    // Skips anything but a WAV, and a WAV that another entry still waiting in the outbox sends.
    if (fs::path(file).extension() != ".wav" || station_.outbox.needs_file(file)) continue;
    std::error_code ec;
    // The error_code form keeps a file that is already gone from throwing.
    fs::remove(station_.workdir / file, ec);
  }
}

void OutboxDelivery::notify_admin(const OutboxEntry& entry) {
  const std::string to = station_.settings.get()->admin_email;
  if (to.empty()) return;
  const std::string station = station_.settings.get()->instance_id;
  const std::string subject =
      "Halvik" + (station.empty() ? std::string() : " " + station) + ": a delivery was given up";
  const std::string body = "The station gave up the " + delivery_label(entry) + " after " +
                           std::to_string(entry.attempts) + " attempts since " +
                           display_time(entry.created) + ".\nLast reason: " + entry.last_reason +
                           "\n\nThe entry is kept in outbox/failed (id " + entry.id +
                           "); the Deliveries page of the station can send it again.";
  // Not through the outbox: a notice about a mail server that is down would
  // only queue up behind the deliveries it reports.
  try {
    // The empty last argument sends the notice with no outbox entry id.
    parts_.mail(to, subject, body, "", "the notice of a delivery given up", "");
  } catch (const std::exception& e) {
    print_trace("the notice of a delivery given up", e);
  }
}

double OutboxDelivery::expire_hours() const {
  const double hours = station_.settings.get()->outbox_expire_hours;
  // A zero or negative setting falls back to the default of a fresh Config, so entries always
  // expire.
  return hours > 0 ? hours : Config{}.outbox_expire_hours;
}

size_t OutboxDelivery::retry_due() {
  // A few at a time, so that entries falling due meanwhile take their turn.
  const std::vector<OutboxEntry> due = station_.outbox.due(kRetryBatch);
  // Each entry goes through the same attempt and report as the first delivery, with retry true.
  for (const auto& entry : due) report(entry, attempt(entry), true);
  return due.size();
}

void OutboxDelivery::run_retries() {
  for (;;) {
    try {
      retry_due();
      const std::optional<double> next = station_.outbox.next_due();
      // With nothing queued it looks again after kRetryLook. For example, an entry due in 0.3 s
      // gives a 0.3 s sleep, one due in 5 s gives 1 s, and one already due gives 0.05 s.
      const double wait = next ? *next - station_.clock.now() : kRetryLook;
      station_.clock.sleep(std::clamp(wait, 0.05, kRetryLook));
    } catch (const std::exception& e) {
      print_trace("outbox retries", e);
      // A failing pass waits a full kRetryLook, so a lasting fault does not spin the loop.
      station_.clock.sleep(kRetryLook);
    }
  }
}

}  // namespace halvik
