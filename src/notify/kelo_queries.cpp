#include "notify/kelo_queries.h"

#include <cmath>
#include <ctime>
#include <stdexcept>

namespace halvik {

namespace {

// How much of the audio is shown in the log: enough to recognise the file
// type ("SUQz" is "ID3"), nowhere near the whole recording.
constexpr size_t kBulkShown = 16;

}  // namespace

std::string KeloDocument::text() const {
  std::string out;
  out.reserve(head_.size() + bulk().size() + tail_.size());
  out.append(head_).append(bulk()).append(tail_);
  return out;
}

std::string KeloDocument::log_text() const {
  if (!bulk_) return head_ + tail_;
  std::string_view b = bulk();
  std::string shown(b.substr(0, kBulkShown));
  if (b.size() > kBulkShown) shown += "...";
  return head_ + shown + " (" + std::to_string(b.size()) + " characters)" + tail_;
}

std::string graphql_string(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string kelo_time_text(double alert_time) {
  if (!std::isfinite(alert_time)) throw std::invalid_argument("alert time is not a number");
  std::time_t seconds = static_cast<std::time_t>(std::floor(alert_time));
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) throw std::invalid_argument("alert time out of range");
  char text[32];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

std::string kelo_tones_document() {
  return "query {\n"
         "  getMutualPagerGroupsList {\n"
         "    _id\n    subscriberId\n    name\n    type\n    tone_tolerance\n    gaplength\n"
         "    ignore_after\n    record_delay\n    record_seconds\n    release_time\n"
         "    playback_during_record\n    post_email_command\n    alert_command\n    atone\n"
         "    btone\n    atonelength\n    btonelength\n    longtone\n    longtonelength\n"
         "    createDate\n"
         "  }\n"
         "  getHVKSetting(keySetting: \"pollingSeconds\") {\n"
         "    keySetting\n    keyValue\n"
         "  }\n"
         "}";
}

std::string kelo_prealert_document(const std::string& pagerGroup, double alert_time) {
  return "mutation {\n"
         "  addAlert(hvkReceivedDate: " +
         graphql_string(kelo_time_text(alert_time)) + ", pagerGroup: [" +
         graphql_string(pagerGroup) +
         "]) {\n"
         "    _id\n    textAlert\n    pagerGroup\n    subscriberId\n"
         "  }\n"
         "}";
}

KeloDocument kelo_audio_document(const std::string& pagerGroup, double alert_time,
                                 std::shared_ptr<const std::string> audio_base64,
                                 const std::string& prealert_id) {
  std::string head = "mutation {\n  addAlert(";
  if (!prealert_id.empty()) head += "_id: " + graphql_string(prealert_id) + ", ";
  head += "hvkReceivedDate: " + graphql_string(kelo_time_text(alert_time)) + ", pagerGroup: [" +
          graphql_string(pagerGroup) + "], audio: \"";
  std::string tail =
      "\") {\n"
      "    _id\n    textAlert\n    pagerGroup\n    audioUrl\n    subscriberId\n"
      "  }\n"
      "}";
  return KeloDocument(std::move(head), std::move(audio_base64), std::move(tail));
}

}  // namespace halvik
