#include "support/http_test_server.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "support/json_lines.h"

namespace halvik::test {

HttpTestServer::HttpTestServer(HttpServerOptions options) : tls_(options.certificate.has_value()) {
  std::filesystem::create_directories(dir_ / "files");
  std::vector<std::string> args = {"--dir", dir_.path().string()};
  if (options.certificate)
    args.insert(args.end(), {"--cert", options.certificate->cert.string(), "--key",
                             options.certificate->key.string()});
  if (options.proxy) args.push_back("--proxy");
  process_ = std::make_unique<PythonServer>("http_server.py", args, "HTTP test server");
}

std::string HttpTestServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
}

void HttpTestServer::put(const std::string& name, const std::string& bytes) const {
  std::ofstream out(dir_ / "files" / name, std::ios::binary);
  out << bytes;
}

std::vector<std::string> HttpTestServer::requests() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(dir_ / "requests.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<HttpPost> HttpTestServer::posts() const {
  std::vector<HttpPost> posts;
  for (const auto& record : read_json_lines(dir_ / "posts.jsonl")) {
    HttpPost post{record["path"], {}, base64_decode(record["body_b64"].get<std::string>()).value()};
    for (const auto& header : record["headers"]) post.headers.emplace_back(header[0], header[1]);
    posts.push_back(std::move(post));
  }
  return posts;
}

}  // namespace halvik::test
