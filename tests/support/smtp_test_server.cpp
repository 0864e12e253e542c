/*
 * Test helpers around a Python SMTP server. make_certificate creates a self-signed EC certificate
 * with openssl. SmtpTestServer turns its options into command-line flags for smtp_server.py and
 * runs the script through PythonServer in its own temporary folder. The readers look at what the
 * script leaves in that folder: one msg-*.json file per received message and an events.jsonl log
 * of connection events. header, has_header and payload pick apart one parsed message.
 */
#include "support/smtp_test_server.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/process.h"
#include "support/json_lines.h"

namespace halvik::test {

Certificate make_certificate(const TempDir& dir, const std::string& name,
                             const std::string& common_name, const std::string& alt_names) {
  // Certificate and key land in `dir` as <name>.pem and <name>.key, with a P-256 key, no
  // passphrase (-nodes) and two days of validity. `alt_names` is passed as the subjectAltName
  // value unchanged, so it must be in openssl's form, such as DNS:localhost,IP:127.0.0.1.
  Certificate c{dir / (name + ".pem"), dir / (name + ".key")};
  int status = system_processes().run_and_wait(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-days", "2", "-subj", "/CN=" + common_name, "-addext",
       "subjectAltName=" + alt_names, "-keyout", c.key.string(), "-out", c.cert.string()});
  if (status != 0) throw std::runtime_error("openssl req -x509 failed");
  return c;
}

SmtpTestServer::SmtpTestServer(SmtpServerOptions options) {
  std::vector<std::string> argv = {"--mode", options.mode, "--dir", dir_.path().string()};
  // Every mode other than "plain" passes the certificate and key.
  if (options.mode != "plain") {
    argv.insert(argv.end(), {"--cert", options.certificate.cert.string(), "--key",
                             options.certificate.key.string()});
  }
  if (!options.user.empty())
    argv.insert(argv.end(), {"--user", options.user, "--password", options.password});
  for (const auto& m : options.auth_exclude) argv.insert(argv.end(), {"--auth-exclude", m});
  if (!options.refuse.empty()) argv.insert(argv.end(), {"--refuse", options.refuse});
  // A drop_after or port of 0 leaves its flag out entirely.
  if (options.drop_after > 0)
    argv.insert(argv.end(), {"--drop-after", std::to_string(options.drop_after)});
  if (options.silent) argv.push_back("--silent");
  if (options.stall_first_message) argv.push_back("--stall-first-message");
  if (options.ehlo_once) argv.push_back("--ehlo-once");
  if (options.port) argv.insert(argv.end(), {"--port", std::to_string(options.port)});

  process_ = std::make_unique<PythonServer>("smtp_server.py", argv, "SMTP test server");
}

std::vector<nlohmann::json> SmtpTestServer::messages() const {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    std::string name = entry.path().filename().string();
    if (name.rfind("msg-", 0) == 0 && entry.path().extension() == ".json")
      files.push_back(entry.path());
  }
  // Sorted by path, which is the lexicographic order of the file names.
  std::sort(files.begin(), files.end());
  std::vector<nlohmann::json> out;
  for (const auto& f : files) out.push_back(nlohmann::json::parse(read_file(f)));
  return out;
}

std::vector<nlohmann::json> SmtpTestServer::events() const {
  return read_json_lines(dir_ / "events.jsonl");
}

// Every 50 ms, re-reads the whole event log and counts opens minus closes. It returns when they
// balance, or without any error once 20 s have passed.
void SmtpTestServer::wait_all_closed() const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int open = 0;
    for (const auto& e : events()) {
      if (e["event"] == "open") ++open;
      if (e["event"] == "close") --open;
    }
    if (open == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The "event" values of the events whose "conn" equals `conn`, in file order.
std::vector<std::string> SmtpTestServer::commands(int conn) const {
  std::vector<std::string> out;
  for (const auto& e : events())
    if (e["conn"] == conn) out.push_back(e["event"].get<std::string>());
  return out;
}

std::string header(const nlohmann::json& message, const std::string& name) {
  // Headers are a list of [name, value] pairs. The comparison is exact and case-sensitive, and the
  // first match wins; an absent header gives "", which only has_header tells apart from an empty
  // value.
  for (const auto& h : message["headers"])
    if (h[0].get<std::string>() == name) return h[1].get<std::string>();
  return "";
}

bool has_header(const nlohmann::json& message, const std::string& name) {
  for (const auto& h : message["headers"])
    if (h[0].get<std::string>() == name) return true;
  return false;
}

std::string payload(const nlohmann::json& part) {
  std::string hex = part["payload_hex"].get<std::string>();
  std::string out;
  // Two hex digits make one byte, and a trailing odd digit is dropped. Example: "41420a" gives
  // "AB\n".
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace halvik::test
