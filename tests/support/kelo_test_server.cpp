/*
 * Runs the Python Kelo test service over HTTPS and steers it through a script file. Each setter
 * changes the JSON object script_ and rewrites script.json in full. Requests and uploaded audio
 * come back through files in the same directory. use points this process at the service through
 * environment variables, and the destructor restores the values that were there before.
 */
#include "support/kelo_test_server.h"

#include <cstdlib>
#include <fstream>

#include "support/json_lines.h"

namespace halvik::test {

KeloTestServer::KeloTestServer(KeloServerOptions options)
    : certificate_(std::move(options.certificate)), service_key_(std::move(options.service_key)) {
  if (certificate_.cert.empty())
    certificate_ = make_certificate(dir_, "kelo", "localhost", "DNS:localhost,IP:127.0.0.1");
  // The script file exists before the service process starts.
  write_script();
  process_ = std::make_unique<PythonServer>(
      "kelo_server.py",
      std::vector<std::string>{"--dir", dir_.path().string(), "--cert", certificate_.cert.string(),
                               "--key", certificate_.key.string(), "--service-key", service_key_},
      "Kelo test service");
}

KeloTestServer::~KeloTestServer() {
  // Only variables saved by use are restored; one that was unset before is unset again.
  for (const auto& [name, value] : saved_environment_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

std::string KeloTestServer::url() const {
  return "https://localhost:" + std::to_string(port()) + "/hvk";
}

KeloEndpoint KeloTestServer::use(long timeout_ms, long total_timeout_ms) {
  for (const char* name : {"HALVIK_KELO_SERVICE_KEY", "HALVIK_CA_BUNDLE"}) {
    // The first saved value is kept, so after several calls to use the destructor still restores
    // the value from before the first.
    if (saved_environment_.count(name)) continue;
    const char* value = std::getenv(name);
    saved_environment_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  setenv("HALVIK_KELO_SERVICE_KEY", kTestKeloServiceKey, 1);
  setenv("HALVIK_CA_BUNDLE", certificate_.cert.c_str(), 1);
  // Both timeouts are converted to millisecond durations in the endpoint.
  return KeloEndpoint{url(), std::chrono::milliseconds(timeout_ms),
                      std::chrono::milliseconds(total_timeout_ms)};
}

std::map<std::string, std::string> KeloTestServer::station_environment() const {
  // Gives the same variables that use sets, plus the URL, for a station started as a child. This
  // process's environment is not changed.
  return {{"HALVIK_KELO_URL", url()},
          {"HALVIK_KELO_SERVICE_KEY", kTestKeloServiceKey},
          {"HALVIK_CA_BUNDLE", certificate_.cert.string()}};
}

void KeloTestServer::set_groups(const nlohmann::json& groups) {
  script_["groups"] = groups;
  write_script();
}

void KeloTestServer::set_polling_seconds(const nlohmann::json& value) {
  script_["polling_seconds"] = value;
  write_script();
}

void KeloTestServer::set_alert_id(const nlohmann::json& id) {
  script_["alert_id"] = id;
  write_script();
}

void KeloTestServer::answer(const std::vector<std::string>& replies, const std::string& then) {
  script_["replies"] = replies;
  script_["default"] = then;
  // version rises by one on each answer call (1, then 2, and so on), so each new reply list
  // carries a different number.
  script_["version"] = ++version_;
  write_script();
}

void KeloTestServer::write_script() {
  // Renamed into place, so the server never reads half a script.
  auto file = dir_ / "script.json";
  auto temp = dir_ / "script.json.tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << script_.dump();
  }
  // rename replaces script.json in one step.
  std::filesystem::rename(temp, file);
}

std::vector<nlohmann::json> KeloTestServer::requests() const {
  // As with the HTTP server, an unfinished last request line is left out.
  return read_json_lines(dir_ / "requests.jsonl");
}

std::string KeloTestServer::audio(int n) const {
  // audio(2) reads audio-2.bin from the service's directory.
  return read_file(dir_ / ("audio-" + std::to_string(n) + ".bin"));
}

}  // namespace halvik::test
