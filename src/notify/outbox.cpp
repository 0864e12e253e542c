/*
 * Keeps alert deliveries in a crash-proof outbox: each entry is written whole to a JSON file
 * before its first attempt, and the map pending_ mirrors every entry without its payload. add()
 * and due() hand out claimed entries, and the claim holder answers with delivered() or
 * failed_attempt(), which remove the file, rewrite it or move it into the failed folder. A dropped
 * flag lets drop() meet a claimed entry without crossing the claim holder's file write. mutex_
 * guards the map and the delivered list while files are written outside it; failed_mutex_ orders
 * the failed folder's moves and, when both are held, is taken before mutex_.
 */
#include "notify/outbox.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/logger.h"

namespace halvik {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kEntryEnding = ".json";
// Appended to the whole file name ("x.json.unreadable"), so the name no longer ends in
// kEntryEnding and neither load() nor failed() reads it again.
constexpr std::string_view kUnreadableEnding = ".unreadable";
// replace_file's new file: "<file>.<8 hex digits>.tmp", left behind only by a crash.
constexpr std::string_view kTempEnding = ".tmp";
// A dot, eight hex digits and ".tmp": 13 characters. Cutting them from "A.json.1a2b3c4d.tmp" gives
// "A.json", the entry the temporary file was to replace.
constexpr size_t kTempSuffixLength = 1 + 8 + 4;

// Both lookups go through this one table; a name changed here makes every file holding the old
// name fail with "unknown channel" and be moved aside.
constexpr std::array<std::pair<DeliveryChannel, std::string_view>, 6> kChannelNames{{
    {DeliveryChannel::mail, "mail"},
    {DeliveryChannel::kelo, "kelo"},
    {DeliveryChannel::upload, "upload"},
    {DeliveryChannel::webhook, "webhook"},
    {DeliveryChannel::mqtt, "mqtt"},
    {DeliveryChannel::apprise, "apprise"},
}};

bool ends_with(std::string_view text, std::string_view ending) {
  return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

// Text for a log line: control characters (a line end above all) become
// blanks, so no caller's text can forge a line of its own.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

// 64 bits from the kernel's random source (the one that seeds key material);
// the library's generator only where the kernel lacks the call.
uint64_t random_bits() {
  uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  size_t done = 0;
  // getrandom may return fewer bytes than asked, so the loop goes on from where the last call
  // stopped until all eight are filled.
  while (done < sizeof value) {
    const ssize_t n = ::getrandom(bytes + done, sizeof value - done, 0);
    if (n < 0) {
      // An interrupted call is simply repeated; any other error falls back to two draws of
      // random_device, the first shifted into the high 32 bits.
      if (errno == EINTR) continue;
      std::random_device device;
      return (static_cast<uint64_t>(device()) << 32) ^ device();
    }
    done += static_cast<size_t>(n);
  }
  return value;
}

// The time is cut to whole seconds in UTC: now = 0 gives "19700101T000000Z." followed by 16
// zero-padded lower-case hex digits, 33 characters, the shape valid_outbox_id accepts.
std::string new_id(double now) {
  const std::time_t seconds = static_cast<std::time_t>(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char id[96];
  std::snprintf(id, sizeof id, "%04d%02d%02dT%02d%02d%02dZ.%016llx", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<unsigned long long>(random_bits()));
  return id;
}

// The file as written: the entry's fields, then its payload (the JSON text
// given at add(), already checked to be an object) as a member of its own.
std::string entry_text(const OutboxEntry& entry, std::string_view payload) {
  // ordered_json keeps the fields in this order in the file.
  nlohmann::ordered_json fields = {
      {"id", entry.id},
      {"channel", channel_name(entry.channel)},
      {"tone_set", entry.tone_set},
      {"description", entry.description},
      {"files", entry.files},
      {"created", entry.created},
      {"expiry_start", entry.expiry_start},
      {"attempts", entry.attempts},
      {"next_attempt", entry.next_attempt},
      {"last_reason", entry.last_reason},
      {"finished", entry.finished},
  };
  // dump(1) indents by one space and ends in "\n}". The brace and the line ends before it are cut,
  // so the payload text can be spliced in as the last member without being parsed again.
  std::string text = fields.dump(1);
  text.pop_back();  // the closing brace
  while (!text.empty() && text.back() == '\n') text.pop_back();
  text += ",\n \"payload\": ";
  text += payload;
  text += "\n}\n";
  return text;
}

// An entry read back, or why the text is none.
struct Parsed {
  std::optional<OutboxEntry> entry;
  std::string why;
};

// Any missing field or wrong type throws a json::exception, whose message becomes `why`. The
// payload is checked to be an object even when with_payload is false; it is only copied out when
// asked for, which keeps listings small.
Parsed parse_entry(std::string_view text, bool with_payload) {
  Parsed parsed;
  try {
    const json doc = json::parse(text);
    if (!doc.is_object()) return {std::nullopt, "not a JSON object"};
    OutboxEntry entry;
    entry.id = doc.at("id").get<std::string>();
    const auto channel = channel_from_name(doc.at("channel").get<std::string>());
    if (!channel) return {std::nullopt, "unknown channel"};
    entry.channel = *channel;
    entry.tone_set = doc.at("tone_set").get<std::string>();
    entry.description = doc.at("description").get<std::string>();
    entry.files = doc.at("files").get<std::vector<std::string>>();
    entry.created = doc.at("created").get<double>();
    entry.expiry_start = doc.at("expiry_start").get<double>();
    entry.attempts = doc.at("attempts").get<int>();
    entry.next_attempt = doc.at("next_attempt").get<double>();
    entry.last_reason = doc.at("last_reason").get<std::string>();
    entry.finished = doc.at("finished").get<double>();
    const json& payload = doc.at("payload");
    if (!payload.is_object()) return {std::nullopt, "the payload is not a JSON object"};
    if (with_payload) entry.payload = payload.dump();
    if (!valid_outbox_id(entry.id)) return {std::nullopt, "not a valid id"};
    parsed.entry = std::move(entry);
  } catch (const json::exception& e) {
    parsed.why = e.what();
  }
  return parsed;
}

// The entry in `file`, checked against the file's name; or why it is none.
Parsed read_entry(const fs::path& file, bool with_payload) {
  std::optional<std::string> text;
  try {
    text = read_file(file);
  } catch (const FileError& e) {
    return {std::nullopt, e.what()};
  }
  if (!text) return {std::nullopt, "gone"};
  Parsed parsed = parse_entry(*text, with_payload);
  if (parsed.entry && parsed.entry->id + std::string(kEntryEnding) != file.filename().string())
    return {std::nullopt, "its id is not its file name"};
  return parsed;
}

// When an entry falls due. No wait is longer than the longest retry wait, so
// an attempt further ahead than that means the clock was set back (a station
// without a clock of its own that boots with a stale time, then corrects
// it): the entry is due now rather than hours or days late.
double due_time(const OutboxEntry& entry, double now) {
  // The longest wait is outbox_retry_wait(INT_MAX) = 1800 s. With now = 1000, a next_attempt of
  // 5000 (past 2800) is treated as due at 1000, while 2000 stays 2000.
  return entry.next_attempt > now + outbox_retry_wait(std::numeric_limits<int>::max())
             ? now
             : entry.next_attempt;
}

}  // namespace

std::string_view channel_name(DeliveryChannel channel) {
  for (const auto& [value, name] : kChannelNames)
    if (value == channel) return name;
  // The fallback for a value outside the table.
  return "?";
}

std::optional<DeliveryChannel> channel_from_name(std::string_view name) {
  for (const auto& [value, known] : kChannelNames)
    if (known == name) return value;
  return std::nullopt;
}

double outbox_retry_wait(int attempts) {
  static constexpr std::array<double, 5> kMinutes{1, 2, 5, 10, 30};
  // Clamping sends 0 or fewer attempts to the first wait: attempts 0 gives 60 s, 3 gives 300 s, 7
  // gives 1800 s.
  const size_t index = static_cast<size_t>(std::clamp(attempts, 1, 5)) - 1;
  return kMinutes[index] * 60;
}

bool valid_outbox_id(std::string_view id) {
  // "YYYYMMDDTHHMMSSZ." and 16 lower-case hex digits
  if (id.size() != 33) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [&digit](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // Positions 8, 15 and 16 hold the separators, the other positions before 16 hold decimal
    // digits and 17 to 32 hold hex. Only the shape is checked, not whether the date exists.
    const bool ok = i == 8    ? c == 'T'
                    : i == 15 ? c == 'Z'
                    : i == 16 ? c == '.'
                    : i < 16  ? digit(c)
                              : hex(c);
    if (!ok) return false;
  }
  return true;
}

Outbox::Outbox(fs::path workdir, Clock& clock)
    : workdir_(std::move(workdir)),
      folder_(workdir_ / "outbox"),
      failed_folder_(folder_ / "failed"),
      clock_(clock) {}

fs::path Outbox::entry_file(std::string_view id) const {
  return folder_ / (std::string(id) + std::string(kEntryEnding));
}

fs::path Outbox::failed_file(std::string_view id) const {
  return failed_folder_ / (std::string(id) + std::string(kEntryEnding));
}

// "./audio/x.mp3" becomes "audio/x.mp3". With workdir /st, "/st/audio/x.mp3" also becomes
// "audio/x.mp3", while "/tmp/x" (relative form "../tmp/x") stays absolute, as it does when
// absolute() fails.
std::string Outbox::normalised(const fs::path& file) const {
  fs::path path = file.lexically_normal();
  if (path.is_absolute()) {
    std::error_code ec;
    const fs::path base = fs::absolute(workdir_, ec).lexically_normal();
    const fs::path inside = path.lexically_relative(base);
    if (!ec && !inside.empty() && *inside.begin() != "..") path = inside;
  }
  return path.string();
}

void Outbox::make_folders() const {
  for (const fs::path& folder : {folder_, failed_folder_}) {
    std::error_code ec;
    // An existing folder is left as it is, permissions included.
    if (fs::is_directory(folder, ec)) continue;
    // create_directories returns false without an error when another thread made the folder
    // meanwhile; only a real error throws.
    if (!fs::create_directories(folder, ec) && ec)
      throw FileError(folder.filename().string() + " cannot be created: " + ec.message());
    // Entries hold addresses: the folders are the station user's alone.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    // Flushing the parent folder makes the new folder's own directory entry durable.
    sync_folder(folder.parent_path());
  }
}

void Outbox::move_aside(const fs::path& file, std::string_view why) const {
  const std::string name = file.filename().string();
  const fs::path target = failed_folder_ / (name + std::string(kUnreadableEnding));
  std::error_code ec;
  // The rename stays within outbox/, and a failure is only logged: the file remains where it was.
  fs::rename(file, target, ec);
  if (ec) {
    print("Outbox: " + name + " cannot be read as a delivery (" + one_line(why) +
          ") and cannot be moved aside: " + ec.message());
    return;
  }
  print("Outbox: " + name + " cannot be read as a delivery (" + one_line(why) +
        "); moved to outbox/failed/" + target.filename().string());
}

void Outbox::remove_file(const fs::path& file) const {
  std::error_code ec;
  // A file that is already gone is not an error here; the folder is synced either way so the
  // removal lasts.
  fs::remove(file, ec);
  if (ec) {
    print("Outbox: " + file.filename().string() + " cannot be removed: " + ec.message());
    return;
  }
  sync_folder(file.parent_path());
}

void Outbox::insert(OutboxEntry entry, std::optional<std::string> claim_payload) {
  // The id moves into the map key and the stored entry keeps an empty one. emplace leaves an
  // existing key untouched, so callers that may meet a known id check count() first.
  std::string id = std::exchange(entry.id, {});
  Pending pending;
  pending.entry = std::move(entry);
  pending.claimed = claim_payload.has_value();
  if (claim_payload) pending.payload = std::move(*claim_payload);
  pending_.emplace(std::move(id), std::move(pending));
}

OutboxEntry Outbox::listed(const Node& node) {
  // Pending entries hold no payload, so copies made here carry none.
  OutboxEntry entry = node.second.entry;
  entry.id = node.first;
  return entry;
}

OutboxEntry Outbox::erase(std::map<std::string, Pending, std::less<>>::iterator it) {
  // The entry is moved out before the node is erased; `it` is invalid afterwards.
  OutboxEntry entry = std::move(it->second.entry);
  entry.id = it->first;
  pending_.erase(it);
  return entry;
}

OutboxLoad Outbox::load() {
  make_folders();
  OutboxLoad result;
  std::vector<std::pair<fs::path, std::string>> unreadable;
  std::vector<fs::path> leftovers;
  std::error_code ec;
  // The directory is read without the lock and each insert takes it on its own; files are removed
  // or moved only after the loop, so the folder is not changed while it is being iterated.
  for (const auto& item : fs::directory_iterator(folder_, ec)) {
    std::error_code type_ec;
    if (!item.is_regular_file(type_ec)) continue;
    const fs::path& file = item.path();
    const std::string name = file.filename().string();
    if (ends_with(name, kEntryEnding)) {
      Parsed parsed = read_entry(file, false);
      if (!parsed.entry) {
        unreadable.emplace_back(file, parsed.why);
        continue;
      }
      MutexLock lock(mutex_);
      // An id already in the map, say from an add() made before load(), is kept as it is.
      if (pending_.count(parsed.entry->id)) continue;
      insert(std::move(*parsed.entry), std::nullopt);
      ++result.pending;
    } else if (ends_with(name, kTempEnding) && name.size() > kTempSuffixLength) {
      // An update cut short by a crash: the entry it was to replace is whole
      // and stays; a new entry cut short was never attempted and is set aside.
      const fs::path entry = folder_ / name.substr(0, name.size() - kTempSuffixLength);
      // If an error occurs here, exists() answers false and the temporary file is moved aside as
      // well.
      if (fs::exists(entry, type_ec))
        leftovers.push_back(file);
      else
        unreadable.emplace_back(file, "written only in part");
    }
  }
  // Also raised when the folder could not be opened at all, in which case the loop never ran.
  if (ec) throw FileError("outbox cannot be read: " + ec.message());
  for (const auto& file : leftovers) remove_file(file);
  for (const auto& [file, why] : unreadable) move_aside(file, why);
  // The count includes temporary files of new entries that were never completed.
  result.unreadable = unreadable.size();
  return result;
}

OutboxEntry Outbox::add(NewOutboxEntry delivery) {
  json payload;
  try {
    // The payload is parsed and dumped again, so the stored text is compact and known to be an
    // object.
    payload = json::parse(delivery.payload);
  } catch (const json::exception& e) {
    throw std::invalid_argument(std::string("outbox payload is not JSON: ") + e.what());
  }
  if (!payload.is_object()) throw std::invalid_argument("outbox payload is not a JSON object");

  OutboxEntry entry;
  const double now = clock_.now();
  entry.id = new_id(now);
  entry.channel = delivery.channel;
  entry.tone_set = one_line(delivery.tone_set);
  entry.description = one_line(delivery.description);
  // Every name is checked before anything is written, so an empty one throws with nothing on disk
  // and nothing in the map.
  for (const std::string& file : delivery.files) {
    if (file.empty()) throw std::invalid_argument("outbox entry names an empty file");
    entry.files.push_back(normalised(file));
  }
  entry.created = entry.expiry_start = entry.next_attempt = now;
  entry.payload = payload.dump();

  make_folders();
  // The file is written before the map entry exists: if replace_file throws, the outbox knows
  // nothing of the delivery.
  replace_file(entry_file(entry.id), entry_text(entry, entry.payload), {.owner_only = true});

  OutboxEntry listed = entry;
  listed.payload.clear();
  MutexLock lock(mutex_);
  // Inserted already claimed and holding its payload, so due() does not hand it out while its
  // first attempt runs.
  insert(std::move(listed), entry.payload);
  return entry;
}

std::vector<OutboxEntry> Outbox::due(size_t limit) {
  const double now = clock_.now();
  std::vector<OutboxEntry> claimed;
  {
    MutexLock lock(mutex_);
    std::vector<Node*> ready;
    for (Node& node : pending_)
      if (!node.second.claimed && due_time(node.second.entry, now) <= now) ready.push_back(&node);
    // Sorted by the stored next_attempt rather than due_time, so an entry made due by a set-back
    // clock comes last: due entries at 300, 100 and 200 are handed out as 100, 200, 300.
    std::sort(ready.begin(), ready.end(), [](const Node* a, const Node* b) {
      return a->second.entry.next_attempt < b->second.entry.next_attempt;
    });
    if (ready.size() > limit) ready.resize(limit);
    for (Node* node : ready) {
      node->second.claimed = true;
      claimed.push_back(listed(*node));
    }
  }

  std::vector<OutboxEntry> out;
  for (OutboxEntry& entry : claimed) {
    const fs::path file = entry_file(entry.id);
    Parsed parsed = read_entry(file, true);
    bool dropped = false;
    {
      MutexLock lock(mutex_);
      auto it = pending_.find(entry.id);
      // An entry removed while its file was being read is skipped.
      if (it == pending_.end()) continue;
      dropped = it->second.dropped;
      if (parsed.entry && !dropped) {
        // The payload is kept while the entry is claimed, because failed_attempt() rewrites the
        // file from it.
        it->second.payload = parsed.entry->payload;
        entry.payload = std::move(parsed.entry->payload);
        out.push_back(std::move(entry));
        continue;
      }
      // An unreadable file loses its entry from the map before the file itself is dealt with
      // outside the lock.
      erase(it);
    }
    // Dropped from the GUI while its file was read: never attempted.
    if (dropped)
      remove_file(file);
    else
      move_aside(file, parsed.why);
  }
  return out;
}

std::optional<double> Outbox::next_due() const {
  const double now = clock_.now();
  MutexLock lock(mutex_);
  std::optional<double> next;
  for (const auto& [id, pending] : pending_) {
    // Claimed entries are in flight and have no due time; without unclaimed entries the answer is
    // empty.
    if (pending.claimed) continue;
    const double at = due_time(pending.entry, now);
    if (!next || at < *next) next = at;
  }
  return next;
}

bool Outbox::delivered(std::string_view id) {
  {
    MutexLock lock(mutex_);
    auto it = pending_.find(id);
    // The claim is not checked: any pending entry with this id is taken as delivered.
    if (it == pending_.end()) return false;
    OutboxEntry entry = erase(it);
    entry.finished = clock_.now();
    delivered_.push_front(std::move(entry));
    // The list is capped at kRecentlyDelivered by dropping the oldest entry from the back.
    if (delivered_.size() > kRecentlyDelivered) delivered_.pop_back();
  }
  remove_file(entry_file(id));
  return true;
}

FailedAttempt Outbox::failed_attempt(std::string_view id, std::string_view reason,
                                     double expire_hours) {
  FailedAttempt result;
  std::string payload;
  bool expired = false;
  bool dropped = false;
  {
    MutexLock lock(mutex_);
    auto it = pending_.find(id);
    // Only the claim holder reports an attempt: it holds the payload.
    if (it == pending_.end() || !it->second.claimed) return result;
    Pending& pending = it->second;
    if (pending.dropped) {
      erase(it);
      dropped = true;
    } else {
      OutboxEntry& entry = pending.entry;
      const double now = clock_.now();
      // With expiry_start 0 and expire_hours 2 the deadline is 7200. A third failure at 7000 waits
      // 300 s, but min() makes it due at 7200; a failure at 7200 expires.
      const double deadline = entry.expiry_start + expire_hours * 3600;
      ++entry.attempts;
      entry.last_reason = one_line(reason);
      // The payload is copied under the lock, because the file is written after it is released.
      payload = pending.payload;
      if (now >= deadline) {
        expired = true;
        entry.finished = now;
        result.entry = erase(it);
      } else {
        entry.next_attempt = std::min(now + outbox_retry_wait(entry.attempts), deadline);
        result.entry = listed(*it);
      }
    }
  }
  if (dropped) {
    remove_file(entry_file(id));
    return result;
  }

  if (expired) {
    result.state = FailedAttempt::State::expired;
    // Held over the write so no retry_now() or drop() of the same id reads the failed folder
    // half-way; the outbox file is removed whether or not the write succeeded.
    MutexLock lock(failed_mutex_);
    try {
      replace_file(failed_file(id), entry_text(result.entry, payload), {.owner_only = true});
    } catch (const FileError& e) {
      print("Outbox: delivery " + std::string(id) +
            " cannot be moved to outbox/failed/: " + e.what());
    }
    remove_file(entry_file(id));
    return result;
  }

  // The file is written while the entry is still claimed, so that no retry
  // and no drop can cross the write.
  try {
    replace_file(entry_file(id), entry_text(result.entry, payload), {.owner_only = true});
  } catch (const FileError& e) {
    print("Outbox: the attempt of delivery " + std::string(id) + " cannot be saved: " + e.what());
  }
  result.state = FailedAttempt::State::retry;
  {
    MutexLock lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return result;
    // A drop that came during the write is honoured now: the entry is erased, its rewritten file
    // removed, and the state is unknown.
    if (!it->second.dropped) {
      it->second.claimed = false;
      it->second.payload.clear();
      return result;
    }
    erase(it);
  }
  remove_file(entry_file(id));
  result.state = FailedAttempt::State::unknown;
  return result;
}

std::vector<OutboxEntry> Outbox::pending() const {
  std::vector<OutboxEntry> out;
  {
    MutexLock lock(mutex_);
    out.reserve(pending_.size());
    for (const Node& node : pending_)
      if (!node.second.dropped) out.push_back(listed(node));
  }
  // Copies are sorted outside the lock; stable_sort keeps entries created in the same second in id
  // order.
  std::stable_sort(out.begin(), out.end(), [](const OutboxEntry& a, const OutboxEntry& b) {
    return a.created < b.created;
  });
  return out;
}

size_t Outbox::pending_count() const {
  MutexLock lock(mutex_);
  return pending_.size();
}

std::vector<OutboxEntry> Outbox::failed() const {
  std::vector<OutboxEntry> out;
  MutexLock lock(failed_mutex_);
  std::error_code ec;
  // Only ".json" names are read: ".unreadable" files and entries that fail to read are left out
  // silently, and a folder that cannot be opened gives an empty list.
  for (const auto& item : fs::directory_iterator(failed_folder_, ec)) {
    if (!ends_with(item.path().filename().string(), kEntryEnding)) continue;
    Parsed parsed = read_entry(item.path(), false);
    if (parsed.entry) out.push_back(std::move(*parsed.entry));
  }
  std::sort(out.begin(), out.end(), [](const OutboxEntry& a, const OutboxEntry& b) {
    // The id breaks ties between entries finished at the same time.
    return std::tie(a.finished, a.id) < std::tie(b.finished, b.id);
  });
  return out;
}

std::vector<OutboxEntry> Outbox::recently_delivered() const {
  MutexLock lock(mutex_);
  return {delivered_.begin(), delivered_.end()};
}

bool Outbox::retry_now(std::string_view id) {
  // Checking the shape first means no text from the GUI can build a path outside the two folders.
  if (!valid_outbox_id(id)) return false;
  {
    MutexLock lock(mutex_);
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      if (it->second.dropped) return false;
      // A claimed entry is already being tried, so it is left alone and still counts as found.
      if (!it->second.claimed) it->second.entry.next_attempt = clock_.now();
      return true;
    }
  }
  MutexLock failed_lock(failed_mutex_);
  const fs::path file = failed_file(id);
  Parsed parsed = read_entry(file, true);
  if (!parsed.entry) return false;
  OutboxEntry entry = std::move(*parsed.entry);
  // Attempts and last_reason are kept; only the expiry and the due time start again.
  entry.expiry_start = entry.next_attempt = clock_.now();
  entry.finished = 0;
  make_folders();
  // The outbox file is written before the failed one is removed, so a crash in between leaves the
  // entry in both folders rather than in neither.
  replace_file(entry_file(id), entry_text(entry, entry.payload), {.owner_only = true});
  remove_file(file);
  entry.payload.clear();
  MutexLock lock(mutex_);
  // failed_mutex_ is still held here, the lock order this file keeps. The entry goes in unclaimed,
  // so the next due() can pick it up.
  if (!pending_.count(id)) insert(std::move(entry), std::nullopt);
  return true;
}

bool Outbox::drop(std::string_view id) {
  if (!valid_outbox_id(id)) return false;
  bool found = false;
  {
    MutexLock lock(mutex_);
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      found = true;
      // The claim holder's report sees the flag and removes the entry itself.
      if (it->second.claimed) {
        // Its attempt is under way: the claim holder's report removes it, so
        // that its write of the attempt cannot bring the file back.
        it->second.dropped = true;
        return true;
      }
      erase(it);
    }
  }
  if (found) {
    remove_file(entry_file(id));
    return true;
  }
  MutexLock failed_lock(failed_mutex_);
  const fs::path file = failed_file(id);
  std::error_code ec;
  // Only "<id>.json" is looked for; a removal that fails is logged and still answered with true.
  if (!fs::exists(file, ec)) return false;
  remove_file(file);
  return true;
}

bool Outbox::needs_file(const fs::path& file) const {
  // Normalising makes "./audio/x.mp3", "audio/x.mp3" and the absolute path under the workdir match
  // the stored form. Each file of each entry in the map is compared, claimed and dropped ones
  // included.
  const std::string name = normalised(file);
  MutexLock lock(mutex_);
  for (const auto& [id, pending] : pending_)
    for (const std::string& needed : pending.entry.files)
      if (needed == name) return true;
  return false;
}

}  // namespace halvik
