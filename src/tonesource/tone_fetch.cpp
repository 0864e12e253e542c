#include "tonesource/tone_fetch.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace halvik {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

struct Body {
  std::string bytes;
  size_t limit = 0;
  bool too_large = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->bytes.size() + n > body->limit) {
    body->too_large = true;
    return 0;  // aborts the transfer
  }
  body->bytes.append(data, n);
  return n;
}

// Adds the installation's extra trusted certificates to the connection's
// store, beside the system's.
CURLcode add_ca_bundle(CURL*, void* ssl_ctx, void* user) {
  const auto* bundle = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_load_file(store, bundle->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

struct Hop {
  long status = 0;
  std::string redirect;  // the absolute URL of a redirect, or ""
  Body body;
};

using Deadline = std::chrono::steady_clock::time_point;

Hop fetch_once(const std::string& url, const FetchOptions& options, Deadline deadline) {
  Easy easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) throw FetchError("cannot start a transfer");
  CURL* c = easy.get();
  Hop hop;
  hop.body.limit = options.max_body_bytes;
  char error[CURL_ERROR_SIZE] = "";

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, hop by hop
  // Were libcurl ever to follow one itself: never from https down to http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, is_https(url) ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
  // No byte for the read time-out ends the transfer.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.read_timeout_seconds);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) throw FetchError("the fetch took too long");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop.body);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_bundle.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_ca_bundle);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &options.ca_bundle);
  }
  if (options.http_proxy) {
    // An empty proxy makes libcurl go direct and ignore the environment.
    const std::string proxy = is_http(url) ? *options.http_proxy : "";
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  }

  const CURLcode result = curl_easy_perform(c);
  if (hop.body.too_large)
    throw FetchError("the body is larger than " + std::to_string(options.max_body_bytes) +
                     " bytes");
  if (result != CURLE_OK) {
    const std::string what = curl_easy_strerror(result);
    throw FetchError(*error && what != error ? what + ": " + error : what);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &hop.status);
  char* location = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
    hop.redirect = location;
  return hop;
}

}  // namespace

std::string fetch_url(const std::string& url, const FetchOptions& options) {
  global_init();
  const Deadline deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.total_timeout_seconds);
  std::string current = url;
  bool secure = false;  // the URL before was https
  for (int redirects = 0;; ++redirects) {
    if (!is_http(current) && !is_https(current))
      throw FetchError(redirects == 0 ? "only http and https URLs are fetched"
                                      : "a redirect to a URL other than http or https is refused");
    // What came over TLS once must not be handed to anyone on the way.
    if (secure && is_http(current)) throw FetchError("a redirect from https to http is refused");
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
    if (hop.status < 200) throw FetchError("HTTP status " + std::to_string(hop.status));
    return std::move(hop.body.bytes);
  }
}

}  // namespace halvik
