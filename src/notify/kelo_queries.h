#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace halvik {

// A GraphQL document for the Kelo service. The audio post carries a whole MP3
// recording in Base64; that text is held once, shared and never copied into
// the document, and the log form shows only its length and first characters.
class KeloDocument {
 public:
  KeloDocument() = default;
  // A document without bulk value.
  explicit KeloDocument(std::string text) : head_(std::move(text)) {}
  // head + bulk + tail, where `bulk` is inserted as it is: it must need no
  // escaping in GraphQL nor in JSON (Base64 text).
  KeloDocument(std::string head, std::shared_ptr<const std::string> bulk, std::string tail)
      : head_(std::move(head)), bulk_(std::move(bulk)), tail_(std::move(tail)) {}

  // The whole document (a copy; for tests and small documents).
  std::string text() const;
  // The document for the log: the bulk value shortened to its first
  // characters and its length.
  std::string log_text() const;

  const std::string& head() const { return head_; }
  std::string_view bulk() const { return bulk_ ? std::string_view(*bulk_) : std::string_view(); }
  const std::string& tail() const { return tail_; }

 private:
  std::string head_;
  std::shared_ptr<const std::string> bulk_;
  std::string tail_;
};

// `value` as a GraphQL string literal: in double quotes, with double quote,
// backslash and control characters escaped.
std::string graphql_string(std::string_view value);

// An alert time (seconds since the epoch) in UTC as "%Y-%m-%dT%H:%M:%SZ",
// seconds truncated.
std::string kelo_time_text(double alert_time);

// The tone-set fetch: the pager groups and the polling interval.
std::string kelo_tones_document();
// The prealert of a page.
std::string kelo_prealert_document(const std::string& pagerGroup, double alert_time);
// The audio post; `_id` only when `prealert_id` is not "". `audio_base64`
// is the recording in standard Base64.
KeloDocument kelo_audio_document(const std::string& pagerGroup, double alert_time,
                                 std::shared_ptr<const std::string> audio_base64,
                                 const std::string& prealert_id);

}  // namespace halvik
