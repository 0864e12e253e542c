#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/python_server.h"
#include "support/smtp_test_server.h"
#include "support/temp_dir.h"

namespace halvik::test {

struct HttpServerOptions {
  // With a certificate the server speaks HTTPS.
  std::optional<Certificate> certificate = std::nullopt;
  // A forwarding HTTP proxy in place of a file server.
  bool proxy = false;
  // The key with which the server computes the HMAC-SHA256 of each POST's
  // body, as a webhook receiver checks a signature.
  std::optional<std::string> hmac_key = std::nullopt;
};

// A POST as the server received it.
struct ReceivedPost {
  struct Part {
    std::string name, filename, content_type;
    std::string bytes;
  };
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  std::string hmac_sha256;  // hex, with HttpServerOptions::hmac_key; else ""
  // multipart/form-data: the parts as Python's e-mail parser reads them.
  std::vector<Part> parts;

  // The value of the header `name` (matched without regard to case), or
  // nothing when it was not sent.
  std::optional<std::string> header(std::string_view name) const;
  // The part `name`, or nullptr.
  const Part* part(std::string_view name) const;
};

// A real HTTP or HTTPS server (http.server, run by /usr/bin/python3) on
// 127.0.0.1 and a free port, stopped when the object goes away. It serves the
// files put into it and a few test routes (see tests/support/http_server.py).
class HttpTestServer {
 public:
  explicit HttpTestServer(HttpServerOptions options = {});

  int port() const { return process_->port(); }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", followed by `path`.
  std::string url(const std::string& path) const;
  // Serves `bytes` as /files/<name>.
  void put(const std::string& name, const std::string& bytes) const;
  // Every request line received, in order.
  std::vector<std::string> requests() const;
  // Every POST received, in order.
  std::vector<ReceivedPost> posts() const;

 private:
  TempDir dir_;
  bool tls_ = false;
  std::unique_ptr<PythonServer> process_;
};

}  // namespace halvik::test
