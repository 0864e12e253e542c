/*
 * Wraps the Python HTTP test server and reads back what it recorded. The constructor turns the
 * options into command-line flags and starts the server on the object's temporary directory. The
 * readers parse files the server writes there: requests.log holds request lines, and posts.jsonl
 * holds one record per POST. Each record points at separate files holding the body and the bytes
 * of each part. Nothing is cached, so every call reads the files again.
 */
#include "support/http_test_server.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "support/json_lines.h"

namespace halvik::test {

// tls_ is fixed here and decides the scheme url returns.
HttpTestServer::HttpTestServer(HttpServerOptions options) : tls_(options.certificate.has_value()) {
  // The files folder must exist before put writes into it.
  std::filesystem::create_directories(dir_ / "files");
  std::vector<std::string> args = {"--dir", dir_.path().string()};
  if (options.certificate)
    args.insert(args.end(), {"--cert", options.certificate->cert.string(), "--key",
                             options.certificate->key.string()});
  if (options.proxy) args.push_back("--proxy");
  if (options.hmac_key) args.insert(args.end(), {"--hmac-key", *options.hmac_key});
  // Started in the body because args is built first.
  process_ = std::make_unique<PythonServer>("http_server.py", args, "HTTP test server");
}

std::string HttpTestServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
}

void HttpTestServer::put(const std::string& name, const std::string& bytes) const {
  // Replaces any earlier file of the same name.
  std::ofstream out(dir_ / "files" / name, std::ios::binary);
  out << bytes;
}

std::vector<std::string> HttpTestServer::requests() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(dir_ / "requests.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<ReceivedPost> HttpTestServer::posts() const {
  std::vector<ReceivedPost> posts;
  // An incomplete last record is left out, so a POST still being written is not returned.
  for (const auto& record : read_json_lines(dir_ / "posts.jsonl")) {
    ReceivedPost post;
    post.method = record["method"];
    post.path = record["path"];
    // Each header is stored as a two-element array [name, value].
    for (const auto& header : record["headers"]) post.headers.emplace_back(header[0], header[1]);
    // The record holds a path to the body file, not the bytes themselves.
    post.body = read_file(record["body"].get<std::string>());
    // Records without hmac_sha256 give "".
    post.hmac_sha256 = record.value("hmac_sha256", "");
    for (const auto& part : record["parts"])
      post.parts.push_back({part["name"].is_string() ? part["name"].get<std::string>() : "",
                            part["filename"].is_string() ? part["filename"].get<std::string>() : "",
                            part["content_type"], read_file(part["file"].get<std::string>())});
    posts.push_back(std::move(post));
  }
  return posts;
}

std::optional<std::string> ReceivedPost::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (lowercase(key) == lowercase(name)) return value;
  return std::nullopt;
}

const ReceivedPost::Part* ReceivedPost::part(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace halvik::test
