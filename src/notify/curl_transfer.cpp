#include "notify/curl_transfer.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "base/installation.h"
#include "base/text.h"
#include "base/text_form.h"
#include "notify/transfer_error.h"

namespace halvik {

namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The certificates every transfer trusts: the system's store (libcurl's own
// CA file and folder) plus the installation's CA bundle, if any. Loading the
// system's file costs OpenSSL 3 some 35 ms of CPU, more than a whole page
// event over https to a near receiver, so the store is built once and shared
// by every connection (OpenSSL lets threads share a store). It is built again
// when the bundle changes, and after a day, so an updated system store is
// taken up without a restart.
class TrustStore {
 public:
  // The store for `bundle` ("" for none), with a reference for the caller;
  // nullptr when a file of it cannot be loaded.
  X509_STORE* get(const std::string& bundle) {
    Key key{bundle, {}, 0};
    if (!bundle.empty()) {
      std::error_code ec;
      key.modified = std::filesystem::last_write_time(bundle, ec);
      if (!ec) key.size = std::filesystem::file_size(bundle, ec);
      if (ec) return nullptr;
    }
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (!store_ || !(key == key_) || now - built_ > kLifetime) {
      X509_STORE* fresh = build(bundle);
      if (!fresh) return nullptr;
      X509_STORE_free(store_);
      store_ = fresh;
      key_ = std::move(key);
      built_ = now;
    }
    X509_STORE_up_ref(store_);
    return store_;
  }

 private:
  struct Key {
    std::string bundle;
    std::filesystem::file_time_type modified;
    std::uintmax_t size;
    bool operator==(const Key&) const = default;
  };
  static constexpr std::chrono::hours kLifetime{24};

  static X509_STORE* build(const std::string& bundle) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    // Where libcurl itself would look, so the trusted set is the same.
    const char* ca_file = nullptr;
    const char* ca_path = nullptr;
    if (CURL* probe = curl_easy_init()) {
      curl_easy_getinfo(probe, CURLINFO_CAINFO, &ca_file);
      curl_easy_getinfo(probe, CURLINFO_CAPATH, &ca_path);
      bool loaded = true;
      if (ca_file) loaded = X509_STORE_load_file(store, ca_file) == 1;
      // Looked up by hash when needed: nothing is read now.
      if (loaded && ca_path) loaded = X509_STORE_load_path(store, ca_path) == 1;
      if (loaded && !ca_file && !ca_path) loaded = X509_STORE_set_default_paths(store) == 1;
      curl_easy_cleanup(probe);
      if (loaded && (bundle.empty() || X509_STORE_load_file(store, bundle.c_str()) == 1)) {
        // As libcurl sets them on the store it would have made: a trusted
        // intermediate certificate is an anchor, and the trusted
        // certificates are tried first.
        X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
        return store;
      }
    }
    X509_STORE_free(store);
    return nullptr;
  }

  std::mutex mutex_;
  X509_STORE* store_ = nullptr;  // guarded by mutex_, like key_ and built_
  Key key_;
  std::chrono::steady_clock::time_point built_;
};

// Hands the connection the shared store in place of the one libcurl would
// load itself (it is told to load none).
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* bundle) {
  static TrustStore* const trust = new TrustStore;  // never freed: used to the very end
  X509_STORE* store = trust->get(*static_cast<const std::string*>(bundle));
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);  // takes our reference
  return CURLE_OK;
}

std::string percent_decoded(CURL* curl, std::string_view text) {
  int length = 0;
  char* decoded = curl_easy_unescape(curl, text.data(), static_cast<int>(text.size()), &length);
  if (!decoded) return std::string(text);
  std::string out(decoded, static_cast<size_t>(length));
  curl_free(decoded);
  return out;
}

const char* kind_of(CURLcode code, bool stalled) {
  if (stalled || code == CURLE_OPERATION_TIMEDOUT) return "TimeoutError";
  switch (code) {
    case CURLE_LOGIN_DENIED:
      return "LoginError";
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "ConnectionError";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return "CertificateError";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return "TLSError";
    default:
      return "TransferError";
  }
}

}  // namespace

CurlTransfer::CurlTransfer(const char* protocols, TransferLimits limits)
    : limits_(limits), ca_bundle_(installation_setting("CA_BUNDLE")) {
  init_curl_once();
  curl_ = curl_easy_init();
  if (!curl_) throw TransferError("ConnectionError", "cannot start a transfer");
  CURL* c = curl_;
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects are for the caller to judge, one by one; were libcurl ever to
  // follow one itself, never to another protocol.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system's store and the installation's bundle come from the shared
  // store (use_trust_store), so libcurl loads no certificates of its own.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, use_trust_store);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &ca_bundle_);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
  // The stall is measured here rather than by libcurl's speed limit, which
  // counts whole seconds and averages the speed over them.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
  // A size announced before the data comes is refused at once.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.max_reply_bytes));
  // Always into memory: libcurl's default would write to standard output.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlTransfer::collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
}

CurlTransfer::~CurlTransfer() {
  curl_easy_cleanup(curl_);  // an FTP session sends QUIT on its open connection
}

void CurlTransfer::set_url(const std::string& url) {
  add_url_secrets(url);
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
}

void CurlTransfer::set_proxy(const std::string& proxy) {
  add_url_secrets(proxy);
  curl_easy_setopt(curl_, CURLOPT_PROXY, proxy.c_str());
}

void CurlTransfer::add_secret(std::string_view secret) {
  if (secret.empty()) return;
  secrets_.emplace_back(secret);
  std::string decoded = percent_decoded(curl_, secret);
  if (decoded != secret) secrets_.push_back(std::move(decoded));
}

// The user part of scheme://user:password@host/...: its password, or all of
// it when it has none (a token in place of a user name).
void CurlTransfer::add_url_secrets(std::string_view url) {
  size_t scheme_end = url.find("://");
  size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t end = std::min(url.find_first_of("/?#", start), url.size());
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return;
  std::string_view user_part = authority.substr(0, at);
  size_t colon = user_part.find(':');
  add_secret(colon == std::string_view::npos ? user_part : user_part.substr(colon + 1));
}

void CurlTransfer::add_header(std::string_view name, std::string_view value, bool secret_value) {
  for (std::string_view part : {name, value})
    for (char c : part)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        throw TransferError("TransferError", "a request header holds a control character");
  if (secret_value) add_secret(value);
  std::string line = std::string(name) + ":" + (value.empty() ? "" : " ") + std::string(value);
  curl_slist* next = curl_slist_append(headers_.get(), line.c_str());
  if (!next) throw TransferError("TransferError", "cannot build the request headers");
  headers_.release();
  headers_.reset(next);
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_.get());
}

size_t CurlTransfer::collect(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  const size_t n = size * count;
  if (t->reply_.size() + n > t->limits_.max_reply_bytes) {
    t->too_large_ = true;
    return 0;  // ends the transfer
  }
  t->reply_.append(data, n);
  return n;
}

// Called by libcurl about once a second and whenever data moves.
int CurlTransfer::progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<CurlTransfer*>(self);
  auto now = std::chrono::steady_clock::now();
  if (dlnow != t->downloaded_ || ulnow != t->uploaded_) {
    t->downloaded_ = dlnow;
    t->uploaded_ = ulnow;
    t->last_moved_ = now;
  } else if (now - t->last_moved_ > t->limits_.stall) {
    t->stalled_ = true;
    return 1;  // ends the transfer
  }
  return 0;
}

void CurlTransfer::perform() {
  reply_.clear();
  too_large_ = stalled_ = false;
  downloaded_ = uploaded_ = 0;
  last_moved_ = std::chrono::steady_clock::now();
  error_[0] = '\0';
  const CURLcode code = curl_easy_perform(curl_);
  if (code == CURLE_OK) return;
  throw TransferError(kind_of(code, stalled_), failure_text(code));
}

std::string CurlTransfer::failure_text(CURLcode code) const {
  if (stalled_)
    return "no data for " + double_text(static_cast<double>(limits_.stall.count()) / 1000) + " s";
  if (too_large_ || code == CURLE_FILESIZE_EXCEEDED)
    return "the body is larger than " + std::to_string(limits_.max_reply_bytes) + " bytes";
  // libcurl's own detail where it gave one, else the text of the code.
  return redact(error_[0] ? error_ : curl_easy_strerror(code));
}

std::string CurlTransfer::redact(std::string text) const {
  return blank_out(std::move(text), secrets_);
}

}  // namespace halvik
