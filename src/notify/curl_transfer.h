#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvik {

// The bounds of one transfer. Every one of them holds against a broken or
// hostile server: none can hold up the station or fill its memory.
struct TransferLimits {
  std::chrono::milliseconds connect{10'000};
  // No byte moved, either way, for this long ends the transfer. Counted from
  // the last byte that moved, so a large upload on a slow line still ends
  // well, and a server that stops in the middle does not hold it up.
  std::chrono::milliseconds stall{10'000};
  // The whole transfer, or 0 for no bound: a server that sends a byte now and
  // then never stalls, and only this ends it.
  std::chrono::milliseconds total{0};
  // The most bytes taken from the server; more ends the transfer.
  size_t max_reply_bytes = size_t{16} << 20;
};

// One libcurl easy handle, set up the one way every transfer of the station
// is: only the given protocols, no signals, TLS with the server's certificate
// and host name verified against the system's trust store plus the PEM file
// of the installation setting CA_BUNDLE (environment HALVIK_CA_BUNDLE), the
// limits above, and the reply collected in memory. The trusted certificates
// are loaded once for the process and shared by every transfer (again when
// the bundle file changes, and after a day). A protocol's own options
// go straight onto handle().
//
// Failures throw TransferError (notify/transfer_error.h) whose text never
// holds a secret: the password of a URL given here (or its user part, when it
// has no password), a proxy's password and every value registered with
// add_secret() are blanked out of it. The kind is "TimeoutError" (stall or
// whole-transfer bound), "LoginError", "ConnectionError", "CertificateError",
// "TLSError" or "TransferError".
class CurlTransfer {
 public:
  // `protocols` in libcurl's form: "https", "http,https", "ftp".
  CurlTransfer(const char* protocols, TransferLimits limits);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  CURL* handle() const { return curl_; }

  void set_url(const std::string& url);
  // The proxy for this transfer; "" goes direct whatever the environment says.
  void set_proxy(const std::string& proxy);
  // A text that must never show in an error: a password, an API key.
  void add_secret(std::string_view secret);
  // A request header; a `secret_value` is also kept out of every error text.
  // A line end in either part would add headers of its own and is refused.
  void add_header(std::string_view name, std::string_view value, bool secret_value = false);

  // Runs the transfer as set up on the handle. The reply of an earlier run is
  // dropped first. Throws TransferError when it did not complete.
  void perform();
  // The bytes received by the last perform().
  std::string& reply() { return reply_; }
  // The text `text` with every secret known here blanked out.
  std::string redact(std::string text) const;

 private:
  static size_t collect(char* data, size_t size, size_t count, void* self);
  static int progress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                      curl_off_t ulnow);
  void add_url_secrets(std::string_view url);
  std::string failure_text(CURLcode code) const;

  CURL* curl_ = nullptr;
  TransferLimits limits_;
  std::string ca_bundle_;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers_{nullptr, curl_slist_free_all};
  std::vector<std::string> secrets_;
  char error_[CURL_ERROR_SIZE] = {};
  std::string reply_;
  bool too_large_ = false;
  bool stalled_ = false;
  std::chrono::steady_clock::time_point last_moved_;
  curl_off_t downloaded_ = 0, uploaded_ = 0;
};

}  // namespace halvik
