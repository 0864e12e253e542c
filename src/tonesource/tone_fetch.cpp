/*
 * Fetches a URL with a plain GET and follows redirects itself, one hop at a time. Each hop is a
 * CurlTransfer whose total time is whatever remains of one deadline shared by the whole chain.
 * Between hops, fetch_url refuses schemes other than http and https, a step down from https to
 * http, redirects that have no location, and more than max_redirects of them. Only a 2xx status
 * returns the body.
 */
#include "tonesource/tone_fetch.h"

#include <curl/curl.h>

#include <chrono>

#include "notify/curl_transfer.h"
#include "notify/transfer_error.h"

namespace halvik {

namespace {

// Only ASCII capitals are lowered, and only in `text`, so `prefix` must already be lower case.
bool starts_with_nocase(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool is_http(const std::string& url) {
  return starts_with_nocase(url, "http://");
}
bool is_https(const std::string& url) {
  return starts_with_nocase(url, "https://");
}

struct Hop {
  long status = 0;
  std::string redirect;  // the absolute URL of a redirect, or ""
  std::string body;
};

using Deadline = std::chrono::steady_clock::time_point;

// Each hop's total limit is the time left until the shared deadline, so a chain of redirects never
// runs past total_timeout_seconds. No time left throws before any connection is made.
Hop fetch_once(const std::string& url, const FetchOptions& options, Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) throw FetchError("the fetch took too long");
  Hop hop;
  try {
    CurlTransfer transfer(is_https(url) ? "https" : "http,https",
                          {.connect = std::chrono::seconds(options.connect_timeout_seconds),
                           .stall = std::chrono::seconds(options.read_timeout_seconds),
                           .total = left,
                           .max_reply_bytes = options.max_body_bytes});
    transfer.set_url(url);
    curl_easy_setopt(transfer.handle(), CURLOPT_HTTPGET, 1L);
    // An empty proxy makes libcurl go direct and ignore the environment.
    if (options.http_proxy) transfer.set_proxy(is_http(url) ? *options.http_proxy : "");
    transfer.perform();
    curl_easy_getinfo(transfer.handle(), CURLINFO_RESPONSE_CODE, &hop.status);
    char* location = nullptr;
    // The Location target is only read here. The loop in fetch_url decides whether to follow it,
    // so every hop passes the same checks.
    if (curl_easy_getinfo(transfer.handle(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location)
      hop.redirect = location;
    hop.body = std::move(transfer.reply());
  } catch (const TransferError& e) {
    throw FetchError(e.what());
  }
  return hop;
}

}  // namespace

std::string fetch_url(const std::string& url, const FetchOptions& options) {
  const Deadline deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.total_timeout_seconds);
  std::string current = url;
  bool secure = false;  // the URL before was https
  // `redirects` counts the hops already followed. With max_redirects = 2, the replies 3xx, 3xx,
  // 3xx go: 0 ≠ 2, follow; 1 ≠ 2, follow; 2 == 2, throw. So two redirects are followed and the
  // third is refused.
  for (int redirects = 0;; ++redirects) {
    if (!is_http(current) && !is_https(current))
      throw FetchError(redirects == 0 ? "only http and https URLs are fetched"
                                      : "a redirect to a URL other than http or https is refused");
    // What came over TLS once must not be handed to anyone on the way.
    if (secure && is_http(current)) throw FetchError("a redirect from https to http is refused");
    // Set after the downgrade check, so the next hop is compared with the URL just fetched.
    secure = is_https(current);
    Hop hop = fetch_once(current, options, deadline);
    if (hop.status >= 400) throw FetchError("HTTP status " + std::to_string(hop.status));
    if (hop.status >= 300) {
      if (hop.redirect.empty())
        throw FetchError("HTTP status " + std::to_string(hop.status) + " without a new location");
      if (redirects == options.max_redirects)
        throw FetchError("more than " + std::to_string(options.max_redirects) + " redirects");
      current = hop.redirect;
      continue;
    }
    // A final 1xx status is refused too, as is 0 when no status was recorded.
    if (hop.status < 200) throw FetchError("HTTP status " + std::to_string(hop.status));
    return std::move(hop.body);
  }
}

}  // namespace halvik
