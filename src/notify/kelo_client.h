#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "notify/kelo_queries.h"

namespace halvik {

// A failed request to the Kelo service (no endpoint, transport or TLS
// failure, a reply that is not JSON). Never holds a key.
class KeloError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the Kelo service is reached. The station chooses it once at start-up
// and hands it to every request; tests give their own stand-in service and a
// shorter time-out.
struct KeloEndpoint {
  std::string url;  // https://<host>/hvk; empty when the installation has none
  // For the connection and for each wait for reply data.
  std::chrono::milliseconds timeout{25'000};
  // For the whole request: a service that sends a byte now and then cannot
  // hold up the start-up or a page's prealert for longer.
  std::chrono::milliseconds total_timeout{30'000};
};

// The endpoint for this station's version: the installation setting
// KELO_TEST_URL (environment HALVIK_KELO_TEST_URL) when `version` ends in
// "UAT", else KELO_URL (HALVIK_KELO_URL). No built-in host names.
KeloEndpoint kelo_endpoint_for_version(std::string_view version);

// Value results of the audio post.
inline constexpr int kKeloAudioSent = 255;
inline constexpr int kKeloAudioGaveUp = 10;
inline constexpr int kKeloAudioUnreadable = 0;  // the MP3 file could not be read; nothing sent

// POSTs `document` as {"query": ...} to the endpoint over HTTPS on a new
// connection, with the service key (installation setting KELO_SERVICE_KEY,
// environment HALVIK_KELO_SERVICE_KEY) and the station key `api_key` in the
// headers. The server's certificate and host name are verified against the
// system's trust store and the PEM file of the installation setting
// CA_BUNDLE (HALVIK_CA_BUNDLE), if set.
// Returns the JSON text of a status-200 reply, GraphQL errors included. No
// reply at all (transport, TLS, time-out, no endpoint or service key) logs
// its trace; another status logs "Query failed to run by returning code of
// <status>. <document>"; both give nothing (the service result 0). A
// status-200 body that is not JSON throws KeloError.
std::optional<std::string> run_query(const KeloEndpoint& endpoint, const KeloDocument& document,
                                     const std::string& api_key);
std::optional<std::string> run_query(const KeloEndpoint& endpoint, const std::string& document,
                                     const std::string& api_key);

// The error test: the request failed (nothing), or "error" occurs in the
// reply's JSON text (a member name or a string value).
bool kelo_reply_failed(const std::optional<std::string>& result);
// A service result for a log line: "0" for nothing, else the reply's JSON
// text, cut to a sane length.
std::string kelo_result_text(const std::optional<std::string>& result);

// Reports a recognised page to the service at once. `pagerGroup` is the tone
// set's kelo_tone_id, `alert_time` seconds since the epoch, `api_key` the
// station key kelo_api_key. Returns the service's prealert id, or "" when
// there is none (the prealert id 0: the request failed, or the reply had no
// usable id). Logs every step; never throws; blocks up to the time-out.
std::string Kelo_prealert(const KeloEndpoint& endpoint, const std::string& pagerGroup,
                          double alert_time, const std::string& api_key);

// Posts the page's MP3 recording `audio_file` in Base64, with `prealert_id`
// as the alert's _id unless it is "" (then the post goes without it). Up to
// 10 attempts; after the n-th failure it waits 10, 20, 30, 60, 60, 60, 60, 60,
// 120, 120 s (entry n) through `clock`. Returns kKeloAudioSent (255) after a
// successful post, kKeloAudioGaveUp (10) after the last failed attempt, and
// kKeloAudioUnreadable (0) when the file cannot be read. Logs every step
// (the audio itself shortened to its length and first characters); never
// throws. Meant to run in a detached worker of its own.
int Kelo_audioalert(const KeloEndpoint& endpoint, const std::string& pagerGroup, double alert_time,
                    const std::filesystem::path& audio_file, const std::string& api_key,
                    const std::string& prealert_id, Clock& clock = system_clock());

}  // namespace halvik
