#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/python_server.h"
#include "support/smtp_test_server.h"
#include "support/temp_dir.h"

namespace halvik::test {

struct HttpServerOptions {
  // With a certificate the server speaks HTTPS.
  std::optional<Certificate> certificate;
  // A forwarding HTTP proxy in place of a file server.
  bool proxy = false;
};

// A POST as the server received it.
struct HttpPost {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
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
  std::vector<HttpPost> posts() const;

 private:
  TempDir dir_;
  bool tls_ = false;
  std::unique_ptr<PythonServer> process_;
};

}  // namespace halvik::test
