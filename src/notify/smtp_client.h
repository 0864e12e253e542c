#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "notify/transfer_error.h"

namespace halvik {

// How long each step of an SMTP session may take before it fails.
struct SmtpTimeouts {
  // Name resolution, TCP connect, the TLS handshake of implicit TLS and the
  // server's greeting, together.
  std::chrono::milliseconds connect{10'000};
  // Each command's reply, each piece of the message written, the STARTTLS handshake.
  std::chrono::milliseconds step{30'000};
  // The server's reply after the end of the message (it may scan the message first).
  std::chrono::milliseconds data_end{60'000};
};

// One SMTP session over a TCP connection, optionally TLS (implicit or by
// STARTTLS), driven step by step by the caller. Server certificates are
// verified against the system's trust store, plus an optional CA bundle file,
// including the host name (or IP address) of the server. Every step fails by
// throwing TransferError; the connection is then unusable and should be dropped.
class SmtpClient {
 public:
  // `ca_bundle`: a PEM file of further trusted certificates, or "".
  explicit SmtpClient(std::string ca_bundle = "");
  ~SmtpClient();
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  // Connects to `host`:`port`, performs the TLS handshake when `implicit_tls`,
  // and reads the server's greeting.
  void connect(const std::string& host, long long port, bool implicit_tls, SmtpTimeouts timeouts);
  // Sends EHLO and takes the server's list of extensions. A server that
  // refuses a repeated EHLO with 503 when no TLS began since the last one
  // (OpenSMTPD does) keeps the extensions it named then.
  void ehlo();
  // Upgrades the connection by STARTTLS. The caller sends EHLO again afterwards.
  void starttls();
  // SMTP AUTH with a mechanism that the server offers (PLAIN, else LOGIN).
  void login(const std::string& user, const std::string& password);

  struct Refusal {
    std::string address;
    std::string reply;
  };
  struct Delivery {
    std::vector<std::string> accepted;  // as given by the caller
    std::vector<Refusal> refused;       // as given, with the server's reply or the local reason
  };
  // One mail transaction: MAIL FROM, RCPT TO for each recipient, DATA. The
  // message's lines may end in CRLF or LF; they are sent with CRLF and
  // dot-stuffed. A recipient that cannot stand in an SMTP path is refused
  // without asking the server. When every recipient was refused the
  // transaction is reset (RSET) and no message is sent, so the connection
  // serves the next send. Throws when the server refused the sender or the
  // message.
  Delivery send(const std::string& sender, const std::vector<std::string>& recipients,
                const std::string& message);

  // Closes the connection at once, without QUIT.
  void drop();

  // The AUTH mechanisms of the last EHLO reply, in upper case.
  const std::set<std::string>& auth_mechanisms() const;
  bool has_extension(const std::string& keyword) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The address of an SMTP envelope: the address of the mailbox `address`
// ("Name <a@b>" gives "a@b"), without surrounding white space. Throws
// TransferError when it holds characters that cannot stand in an SMTP path
// (control characters, "<", ">").
std::string envelope_address(const std::string& address);

}  // namespace halvik
