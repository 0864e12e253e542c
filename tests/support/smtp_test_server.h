#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/python_server.h"
#include "support/temp_dir.h"

namespace halvik::test {

// A self-signed certificate and its key, made by `openssl req -x509`.
struct Certificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};
// Makes a certificate for `common_name` whose subjectAltName is `alt_names`
// (e.g. "DNS:localhost,IP:127.0.0.1"), into `dir` under the stem `name`.
Certificate make_certificate(const TempDir& dir, const std::string& name,
                             const std::string& common_name, const std::string& alt_names);

struct SmtpServerOptions {
  std::string mode = "plain";  // "plain", "starttls" or "ssl"
  Certificate certificate;     // needed for "starttls" and "ssl"
  std::string user;            // with a user, login is required
  std::string password;
  std::vector<std::string> auth_exclude;  // mechanisms not offered
  std::string refuse;                     // recipients whose address holds this text are refused
  int drop_after = 0;                     // closes the connection after this many messages
  bool stall_first_message = false;       // the end of the first message is never answered
  bool silent = false;                    // accepts connections and never says a word
  bool ehlo_once = false;  // a second EHLO without TLS in between gets "503 Already identified"
  int port = 0;            // 0: a free port; else this one (a server that comes up late)
};

// A real SMTP server (aiosmtpd, run by /usr/bin/python3) on 127.0.0.1 and a
// free port, stopped when the object goes away. Received messages and the
// commands of every connection are recorded as JSON.
class SmtpTestServer {
 public:
  explicit SmtpTestServer(SmtpServerOptions options);

  int port() const { return process_->port(); }
  // Every received message in order of arrival: "conn", "mail_from",
  // "rcpt_tos", "raw", "headers" ([name, decoded value] pairs in order),
  // "mailboxes" ("From" and "To": [display name, address] pairs as a mail
  // reader decodes them),
  // "content_type" and "parts" ("content_type", "charset",
  // "transfer_encoding", "disposition", "filename", "payload_hex").
  std::vector<nlohmann::json> messages() const;
  // Every recorded event ({"conn", "event", "arg"}): "open", the commands,
  // "AUTH-RESULT" and "close".
  std::vector<nlohmann::json> events() const;
  // Waits (at most 20 s) until every opened connection was closed.
  void wait_all_closed() const;
  // The commands of connection `conn`, in order.
  std::vector<std::string> commands(int conn) const;

 private:
  TempDir dir_;
  std::unique_ptr<PythonServer> process_;
};

// The value of the first header `name` of a recorded message, "" when absent.
std::string header(const nlohmann::json& message, const std::string& name);
bool has_header(const nlohmann::json& message, const std::string& name);
// A recorded part's payload as bytes.
std::string payload(const nlohmann::json& part);

}  // namespace halvik::test
