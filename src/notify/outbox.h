#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/thread_safety.h"

namespace halvik {

// The outbox: every delivery of an alert (an e-mail, a Kelo post, an upload,
// a webhook, an MQTT publish, a push through apprise) is written to disk
// before its first attempt and removed only when it was delivered, so that
// neither a server that is down for hours nor a station killed half-way
// loses it. A delivery that failed is tried again with growing waits
// (outbox_retry_wait) until it is delivered or its expiry has passed; then it
// moves to the folder of failed deliveries and is handed back once, for the
// log line and the administrator's notice.
//
// On disk: "<workdir>/outbox/<id>.json", one JSON object per delivery,
// written whole (base/files.h replace_file: a new file flushed to disk and
// renamed over the old one, then the folder flushed), owner-only because
// entries hold addresses; given-up deliveries in "<workdir>/outbox/failed/".
// A file in outbox/ that cannot be read as an entry (cut short by a failing
// disk or a crash, edited by hand) is moved to
// "outbox/failed/<name>.unreadable" with a log line, so it is never tried
// again and never in the way.
//
// SECRETS: an entry's payload is stored in the clear. Never put in it a
// password, key or token that the station can read again from its settings
// when it retries: store the name of the setting or of the section that holds
// it (say "config.cfg" or the notify.cfg section of a webhook) and read the
// secret from the settings in force at each attempt. The description is
// printed in log lines and shown in the GUI: recipients or an endpoint
// without its credentials, never a secret (nor a URL whose path or query
// is the token, as many push and chat services have).
//
// Use: a delivery calls add() and makes its attempts as before; delivered()
// when one succeeds, else failed_attempt() once after them. A retry loop
// sleeps until next_due(), takes due() and does the same for each entry.

// Where a delivery goes. The names (channel_name) are what the files hold.
enum class DeliveryChannel { mail, kelo, upload, webhook, mqtt, apprise };

std::string_view channel_name(DeliveryChannel channel);
std::optional<DeliveryChannel> channel_from_name(std::string_view name);

// What the caller knows of a delivery before its first attempt.
struct NewOutboxEntry {
  DeliveryChannel channel = DeliveryChannel::mail;
  std::string tone_set;     // the tone set's section name
  std::string description;  // for log lines: recipients or endpoint, never a secret
  // What the channel needs to make the delivery again, as the text of a JSON
  // object: the caller's own form (see SECRETS above).
  std::string payload = "{}";
  // The files the delivery sends (recordings), relative to the working
  // directory as the alert path names them ("./audio/x.mp3" or "audio/x.mp3").
  std::vector<std::string> files;
};

// One delivery as the outbox holds it.
struct OutboxEntry {
  // Stays the same over every attempt and a restart: the local part of an
  // e-mail's Message-ID, a webhook's delivery id, so that a receiver can drop
  // a repeat. UTC time of creation and 64 random bits from the kernel:
  // "20261216T040847Z.3f9a1c2e7b4d5a60" (letters, digits, '.'; a valid file
  // name and Message-ID local part).
  std::string id;
  DeliveryChannel channel = DeliveryChannel::mail;
  std::string tone_set;
  std::string description;
  // The JSON object text given at add(). Empty in the listings (pending(),
  // failed(), recently_delivered()): only due() reads it from the file, so
  // that a large outbox costs little memory.
  std::string payload;
  std::vector<std::string> files;  // normalised: "audio/x.mp3"
  double created = 0;              // epoch seconds
  // The expiry counts from here: the creation, or the moment a failed entry
  // was sent back to the outbox by hand (retry_now).
  double expiry_start = 0;
  int attempts = 0;         // failed attempts (rounds) so far
  double next_attempt = 0;  // epoch seconds; due() hands it out from then on
  std::string last_reason;  // why the last attempt failed ("" before any)
  double finished = 0;      // when delivered or given up; 0 while pending
};

// The wait after the n-th failed attempt (n >= 1), in seconds: 1, 2, 5, 10
// and 30 minutes, then every 30 minutes. The first attempts are the caller's
// own (each channel keeps its quick retries); these waits come after them.
double outbox_retry_wait(int attempts);

// True for a text made like an entry id: what retry_now() and drop() accept,
// so an id from the GUI can never name a path outside the outbox.
bool valid_outbox_id(std::string_view id);

// What failed_attempt() made of a failure.
struct FailedAttempt {
  enum class State {
    retry,    // stays pending; entry.next_attempt says when it is due again
    expired,  // given up and moved to outbox/failed/: log it, notify the admin
    unknown,  // no such claimed entry (delivered, dropped or expired before)
  };
  State state = State::unknown;
  OutboxEntry entry;  // as it stands now (without the payload)
};

// What load() found.
struct OutboxLoad {
  size_t pending = 0;     // entries resumed
  size_t unreadable = 0;  // files moved aside to outbox/failed/
};

// Thread-safe. Every entry handed out by add() or due() is *claimed*: due()
// does not hand it out again until the claim holder reported the outcome of
// its attempt with delivered() or failed_attempt(). Every claim must be
// answered; an entry left claimed is only tried again after a restart.
class Outbox {
 public:
  // Nothing is read or created until load() or the first add().
  Outbox(std::filesystem::path workdir, Clock& clock);

  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Reads the entries a station that stopped (or was killed) left, once at
  // start-up before the first add(); unreadable files are moved aside, each
  // with a log line. Creates the folders when they are missing.
  OutboxLoad load() EXCLUDES(mutex_, failed_mutex_);

  // Writes a new entry to disk and returns it claimed, due at once: the
  // caller makes its first attempt and reports the outcome. Throws FileError
  // when the entry cannot be written (the caller should still make its
  // attempt: only the retry after a failure is lost), std::invalid_argument
  // when the payload is not a JSON object or a file name is empty.
  OutboxEntry add(NewOutboxEntry delivery) EXCLUDES(mutex_);

  // Claims and returns the entries whose next attempt is due by the clock,
  // earliest first, at most `limit` of them, each with its payload read from
  // its file (an entry whose file cannot be read any more is moved aside).
  std::vector<OutboxEntry> due(size_t limit = SIZE_MAX) EXCLUDES(mutex_, failed_mutex_);
  // When the next unclaimed entry falls due (epoch seconds), if there is one:
  // how long a retry loop may sleep.
  std::optional<double> next_due() const EXCLUDES(mutex_);

  // The claimed entry `id` was delivered: its file is removed. False when
  // there was no such entry (dropped meanwhile).
  bool delivered(std::string_view id) EXCLUDES(mutex_);

  // The claimed entry `id` failed with `reason` (for the log and the GUI:
  // never a secret). Counts the attempt and, when `expire_hours` have passed
  // since the entry's expiry start, moves it to outbox/failed/ (reported
  // once, as expired); otherwise makes it due again after outbox_retry_wait,
  // but never later than its expiry, so the last attempt is made then.
  FailedAttempt failed_attempt(std::string_view id, std::string_view reason, double expire_hours)
      EXCLUDES(mutex_, failed_mutex_);

  // Pending entries (claimed or not), oldest first, without payloads.
  std::vector<OutboxEntry> pending() const EXCLUDES(mutex_);
  size_t pending_count() const EXCLUDES(mutex_);
  // Entries given up, read from outbox/failed/, oldest first, without payloads.
  std::vector<OutboxEntry> failed() const EXCLUDES(failed_mutex_);
  // The last kRecentlyDelivered deliveries since start-up, newest first.
  std::vector<OutboxEntry> recently_delivered() const EXCLUDES(mutex_);
  static constexpr size_t kRecentlyDelivered = 100;

  // For the GUI. retry_now: a pending entry becomes due now (a claimed one is
  // being tried already); a failed one goes back to the outbox, due now, its
  // expiry counting afresh. drop: the entry is removed, pending or failed (a
  // claimed entry when its attempt reports back). False when there is no
  // such entry or `id` is not an entry id.
  bool retry_now(std::string_view id) EXCLUDES(mutex_, failed_mutex_);
  bool drop(std::string_view id) EXCLUDES(mutex_, failed_mutex_);

  // True when a pending entry sends `file` (relative to the working directory
  // or absolute): the recording clean-up keeps it, whatever keep_wav says.
  bool needs_file(const std::filesystem::path& file) const EXCLUDES(mutex_);

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& failed_folder() const { return failed_folder_; }

 private:
  struct Pending {
    OutboxEntry entry;  // without the payload, and without the id: the map's key
    bool claimed = false;
    bool dropped = false;  // drop() while claimed: removed when the attempt reports back
    std::string payload;   // while claimed: for the rewrite of the file after a failure
  };

  std::filesystem::path entry_file(std::string_view id) const;
  std::filesystem::path failed_file(std::string_view id) const;
  std::string normalised(const std::filesystem::path& file) const;
  void make_folders() const;
  void move_aside(const std::filesystem::path& file, std::string_view why) const;
  // A new pending entry; claimed when its payload is given (its attempt is due).
  void insert(OutboxEntry entry, std::optional<std::string> claim_payload) REQUIRES(mutex_);
  using Node = std::pair<const std::string, Pending>;
  // A copy of a pending entry, with its id.
  static OutboxEntry listed(const Node& node);
  // Removes a pending entry; returns it, with its id.
  OutboxEntry erase(std::map<std::string, Pending, std::less<>>::iterator it) REQUIRES(mutex_);
  void remove_file(const std::filesystem::path& file) const;

  const std::filesystem::path workdir_;
  const std::filesystem::path folder_;
  const std::filesystem::path failed_folder_;
  Clock& clock_;

  // The pending entries. Memory counts here (an outbox can hold thousands
  // after a long outage): an entry in memory is its fields without the
  // payload, and files are looked up by going through the entries, which
  // costs less than an index of them would hold. A pending entry's file is
  // written only by its claim holder (or by load()), so the files are written
  // outside the lock: a slow disk never holds up due(), needs_file() or the GUI.
  mutable Mutex mutex_;
  std::map<std::string, Pending, std::less<>> pending_ GUARDED_BY(mutex_);
  std::deque<OutboxEntry> delivered_ GUARDED_BY(mutex_);

  // The folder of failed entries: moves into it, retries and drops out of it,
  // one at a time, so a retry and a drop of one entry never cross.
  mutable Mutex failed_mutex_;
};

}  // namespace halvik
