#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "notify/kelo_client.h"
#include "support/python_server.h"
#include "support/smtp_test_server.h"
#include "support/temp_dir.h"

namespace halvik::test {

// The service key the stand-in expects unless told otherwise.
inline constexpr const char* kTestKeloServiceKey = "TestServiceKey00000001";

struct KeloServerOptions {
  // The certificate the server presents; empty: one made for localhost and
  // 127.0.0.1 (see certificate_file()).
  Certificate certificate;
  std::string service_key = kTestKeloServiceKey;
};

// A stand-in Kelo service over HTTPS on 127.0.0.1 (kelo_server.py under
// /usr/bin/python3): it executes the GraphQL documents against a schema of
// the fields and arguments the station uses, checks the headers and records
// every request. Stopped when the object goes away.
class KeloTestServer {
 public:
  explicit KeloTestServer(KeloServerOptions options = {});
  ~KeloTestServer();
  KeloTestServer(const KeloTestServer&) = delete;
  KeloTestServer& operator=(const KeloTestServer&) = delete;

  int port() const { return process_->port(); }
  // "https://localhost:<port>/hvk"
  std::string url() const;
  // The PEM file of the server's certificate, for HALVIK_CA_BUNDLE.
  const std::filesystem::path& certificate_file() const { return certificate_.cert; }

  // Sets HALVIK_KELO_SERVICE_KEY and HALVIK_CA_BUNDLE to the test service key
  // and its certificate (the earlier values come back when the server goes
  // away) and gives the endpoint that reaches this server, with `timeout_ms`
  // for the connection and each wait, `total_timeout_ms` for a whole request.
  KeloEndpoint use(long timeout_ms = 25'000, long total_timeout_ms = 30'000);
  // The installation settings that make a station process (StationProcess)
  // use this server: HALVIK_KELO_URL, HALVIK_KELO_SERVICE_KEY, HALVIK_CA_BUNDLE.
  std::map<std::string, std::string> station_environment() const;

  // The pager groups the fetch delivers (a JSON array of objects; a member
  // left out of a group is left out of the reply).
  void set_groups(const nlohmann::json& groups);
  // The keyValue of the polling interval (a number or a text).
  void set_polling_seconds(const nlohmann::json& value);
  // The _id every addAlert answers (e.g. null), instead of the one given or made.
  void set_alert_id(const nlohmann::json& id);
  // Answers of the next requests, in order ("ok", "slow" (ok after 1 s),
  // "status500", "graphql_error", "invalid_json", "timeout" (none), "trickle"
  // (ok, one byte every half second)); later
  // ones answer `then`.
  void answer(const std::vector<std::string>& replies, const std::string& then = "ok");

  // Every request so far: "n", "path", "content_type", "secret_key",
  // "authorization", "client_port", "query", "operation", "fields",
  // "arguments" (addAlert's, names in order), "args" (their values but the
  // audio), "audio_length", "headers_ok", "answer", "errors", "started" and
  // "finished" (epoch seconds; the reply is sent after "finished").
  std::vector<nlohmann::json> requests() const;
  // The decoded audio of request `n`.
  std::string audio(int n) const;

 private:
  void write_script();

  TempDir dir_;
  Certificate certificate_;
  std::string service_key_;
  nlohmann::json script_ = nlohmann::json::object();
  int version_ = 0;
  // The endpoint and environment before use(): variable -> value (nullopt: unset).
  std::map<std::string, std::optional<std::string>> saved_environment_;
  std::unique_ptr<PythonServer> process_;
};

}  // namespace halvik::test
