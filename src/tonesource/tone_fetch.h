#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace halvik {

// A fetch that gave no body: refused URL, connection or time-out, HTTP error
// status, too many redirects, a body over the limit.
class FetchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FetchOptions {
  // Once a proxy is installed, http URLs go through it and every other URL
  // goes direct; without one, the system's proxy settings (the usual
  // environment variables) apply.
  std::optional<std::string> http_proxy;
  long connect_timeout_seconds = 5;
  // The longest wait for data once connected.
  long read_timeout_seconds = 5;
  // The longest whole fetch, redirects included: a server sending a byte now
  // and then cannot hold up the reloads (and a GUI save waiting on one) for hours.
  long total_timeout_seconds = 30;
  // A hostile or broken server cannot send the station far or fill its memory.
  int max_redirects = 5;
  size_t max_body_bytes = size_t{1} << 20;
};

// GETs `url` (http or https only, also for every redirect it is sent on;
// once on https, never back to http) and returns the whole body as bytes. Certificates are
// verified, with the installation's CA bundle (notify/curl_transfer.h). Throws FetchError on any
// failure.
std::string fetch_url(const std::string& url, const FetchOptions& options);

}  // namespace halvik
