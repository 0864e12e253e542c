/*
 * An SMTP client over Boost.Asio, with TLS through OpenSSL. Every network step goes through
 * Impl::run, which drives the io_context until the step completes or its deadline passes, and
 * closes the socket on a timeout. The calls go in order: connect (lookup, TCP connect, optional
 * implicit TLS, 220 greeting), ehlo, then optionally starttls followed by another ehlo, then login
 * and send. ehlo fills the extension and mechanism sets that has_extension and login read. inbuf
 * carries received bytes across reads, so one read may hold several reply lines.
 */
#include "notify/smtp_client.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <optional>

#include "base/base64.h"
#include "base/text.h"
#include "notify/mail_message.h"

namespace halvik {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxReplyLine = 64 * 1024;
constexpr size_t kWriteChunk = 64 * 1024;

std::string seconds_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  // Whole seconds print bare, others through double: 10000 ms gives "10", 1500 ms gives
  // "1.500000".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) : std::to_string(ms / 1000.0);
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Overwrites a buffer that held a secret before it is freed.
struct Wiped {
  std::string text;
  ~Wiped() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // text after the code and separator

  std::string text() const {
    std::string out = std::to_string(code);
    // Code 250 with lines {"ok", "SIZE"} gives "250 ok / SIZE".
    for (size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? " " : " / ") + lines[i];
    return out;
  }
};

// The name this station gives in EHLO: its host name when that is a domain
// name, else an address literal of the local end of the connection.
std::string ehlo_name(const tcp::socket& socket) {
  // The size minus one leaves a final zero byte even if gethostname truncates the name without
  // one.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) {
    std::string name = host;
    // Needs at least one dot and only letters, digits, dots and hyphens. "mail.example.org" is
    // used as it is; a bare "station" falls back to the address literal.
    bool domain = name.find('.') != std::string::npos &&
                  std::all_of(name.begin(), name.end(), [](unsigned char c) {
                    return std::isalnum(c) || c == '.' || c == '-';
                  });
    if (domain) return name;
  }
  boost::system::error_code ec;
  auto local = socket.local_endpoint(ec);
  if (ec) return "[127.0.0.1]";
  auto addr = local.address();
  // SMTP writes IPv6 address literals with the "IPv6:" tag inside the brackets.
  return addr.is_v6() ? "[IPv6:" + addr.to_string() + "]" : "[" + addr.to_string() + "]";
}

}  // namespace

// Keeps only the address part of the mailbox. It refuses control characters, DEL and angle
// brackets, since any of them could end the "<...>" of MAIL FROM or RCPT TO early or split the
// command line.
std::string envelope_address(const std::string& address) {
  std::string trimmed = parse_mailbox(trim(address)).address;
  for (unsigned char c : trimmed)
    if (c < 0x20 || c == 0x7f || c == '<' || c == '>')
      throw TransferError("InvalidAddress",
                          "address holds characters not allowed in SMTP: \"" + trimmed + "\"");
  return trimmed;
}

struct SmtpClient::Impl {
  explicit Impl(std::string bundle) : ca_bundle(std::move(bundle)) {}

  std::string ca_bundle;
  asio::io_context io;
  tcp::socket socket{io};
  std::optional<asio::ssl::context> tls_context;
  // Wraps a reference to `socket`, so closing the socket also ends the TLS stream. close() resets
  // it before the socket is used again.
  std::optional<asio::ssl::stream<tcp::socket&>> tls;
  std::string host;
  SmtpTimeouts timeouts;
  // Bytes received but not yet taken as lines; they may already hold the start of the next reply.
  std::string inbuf;
  std::set<std::string> extensions;
  std::set<std::string> mechanisms;
  bool identified = false;  // an EHLO was answered since the connection or its TLS began

  // Runs one asynchronous operation until it completes or `deadline` passes.
  // A late operation is cancelled by closing the socket, and fails.
  template <class Start>
  size_t run(Start start, Clock::time_point deadline, const std::string& what,
             std::chrono::milliseconds allowed) {
    // The handler writes into these locals of this call, which is why a cancelled operation must
    // be drained before run returns.
    bool done = false;
    boost::system::error_code result;
    size_t bytes = 0;
    start([&](const boost::system::error_code& ec, size_t n) {
      done = true;
      result = ec;
      bytes = n;
    });
    // run_for leaves the io_context stopped once it runs out of work, so each use needs restart.
    // If the deadline has already passed, nothing runs, the handler cannot have been called, and
    // the step fails as a timeout.
    io.restart();
    auto now = Clock::now();
    if (deadline > now) io.run_for(deadline - now);
    if (!done) {
      boost::system::error_code ignored;
      socket.close(ignored);
      io.restart();
      io.run();  // lets the aborted operation finish before its state goes away
      throw TransferError("TimeoutError",
                          what + " timed out after " + seconds_text(allowed) + " s");
    }
    if (result) {
      // Both mean the peer closed the connection: eof on plain TCP, stream_truncated when TLS ends
      // without close_notify.
      if (result == asio::error::eof || result == asio::ssl::error::stream_truncated)
        throw TransferError("ConnectionError", what + " failed: the server closed the connection");
      throw TransferError("ConnectionError", what + " failed: " + result.message());
    }
    return bytes;
  }

  // Reads through TLS once a handshake has set `tls`, else straight from the socket; the same
  // holds for writes.
  size_t read_some(char* data, size_t size, Clock::time_point deadline, const std::string& what,
                   std::chrono::milliseconds allowed) {
    return run(
        [&](auto handler) {
          if (tls)
            tls->async_read_some(asio::buffer(data, size), handler);
          else
            socket.async_read_some(asio::buffer(data, size), handler);
        },
        deadline, what, allowed);
  }

  void write_all(std::string_view data, std::chrono::milliseconds allowed,
                 const std::string& what) {
    // Written in pieces, each with its own time limit: a large message on a
    // slow line is fine as long as it keeps moving.
    while (!data.empty()) {
      // Each piece gets a fresh deadline of now plus `allowed`. A 200 KiB message goes as four
      // pieces, three of 64 KiB and one of 8 KiB, each allowed the full step time.
      size_t n = std::min(data.size(), kWriteChunk);
      auto piece = asio::buffer(data.data(), n);
      run(
          [&](auto handler) {
            if (tls)
              asio::async_write(*tls, piece, handler);
            else
              asio::async_write(socket, piece, handler);
          },
          Clock::now() + allowed, what, allowed);
      data.remove_prefix(n);
    }
  }

  // One deadline covers every read that one line needs. A bare LF also ends a line, and a CR
  // before it is dropped.
  std::string read_line(Clock::time_point deadline, std::chrono::milliseconds allowed,
                        const std::string& what) {
    for (;;) {
      auto pos = inbuf.find('\n');
      if (pos != std::string::npos) {
        std::string line = inbuf.substr(0, pos);
        inbuf.erase(0, pos + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Checked only before a further read, so inbuf can reach the limit plus 4096 bytes before
      // this throws.
      if (inbuf.size() > kMaxReplyLine)
        throw TransferError("ProtocolError", what + ": the server's reply line is too long");
      char chunk[4096];
      size_t n = read_some(chunk, sizeof chunk, deadline, what, allowed);
      inbuf.append(chunk, n);
    }
  }

  // A line with "-" after the code continues the reply; a space, or the bare three digits, ends
  // it. All lines of one reply share the deadline.
  Reply read_reply(Clock::time_point deadline, std::chrono::milliseconds allowed,
                   const std::string& what) {
    Reply reply;
    for (;;) {
      std::string line = read_line(deadline, allowed, what);
      bool well_formed = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                         std::isdigit(static_cast<unsigned char>(line[1])) &&
                         std::isdigit(static_cast<unsigned char>(line[2])) &&
                         (line.size() == 3 || line[3] == ' ' || line[3] == '-');
      if (!well_formed)
        throw TransferError("ProtocolError", what + ": not an SMTP reply: \"" + line + "\"");
      int code = std::stoi(line.substr(0, 3));
      if (!reply.lines.empty() && code != reply.code)
        throw TransferError("ProtocolError", what + ": reply codes differ within one reply");
      reply.code = code;
      // The text after the code and its separator; a bare "250" stores "".
      reply.lines.push_back(line.size() > 4 ? line.substr(4) : "");
      if (line.size() == 3 || line[3] == ' ') return reply;
    }
  }

  Reply command(const std::string& line, const std::string& what,
                std::chrono::milliseconds allowed) {
    // The write gets the step limit. The reply's own limit `allowed` starts only after the write
    // has finished.
    write_all(line + "\r\n", timeouts.step, what);
    return read_reply(Clock::now() + allowed, allowed, what);
  }
  Reply command(const std::string& line, const std::string& what) {
    return command(line, what, timeouts.step);
  }

  // The context is built on the first handshake and reused after a reconnect. It allows TLS 1.2 or
  // newer, trusts the system CA paths plus the optional bundle, and requires the peer to pass
  // verification.
  void handshake(Clock::time_point deadline, std::chrono::milliseconds allowed) {
    if (!tls_context) {
      tls_context.emplace(asio::ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(tls_context->native_handle(), TLS1_2_VERSION);
      tls_context->set_default_verify_paths();
      if (!ca_bundle.empty()) {
        boost::system::error_code ec;
        tls_context->load_verify_file(ca_bundle, ec);
        if (ec)
          throw TransferError("CertificateError",
                              "cannot load the CA bundle " + ca_bundle + ": " + ec.message());
      }
      tls_context->set_verify_mode(asio::ssl::verify_peer);
    }
    tls.emplace(socket, *tls_context);
    SSL* ssl = tls->native_handle();
    boost::system::error_code not_address;
    // A host that parses as an IP address is checked against the certificate's IP entries. A name
    // is sent as SNI and matched as a host name.
    asio::ip::make_address(host, not_address);
    if (not_address) {
      SSL_set_tlsext_host_name(ssl, host.c_str());  // SNI
      SSL_set1_host(ssl, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    }
    try {
      run(
          [&](auto handler) {
            tls->async_handshake(
                asio::ssl::stream_base::client,
                [handler](const boost::system::error_code& ec) { handler(ec, 0); });
          },
          deadline, "TLS handshake with " + host, allowed);
    } catch (const TransferError& e) {
      // A failed certificate check becomes CertificateError with OpenSSL's reason. Other
      // connection errors become TLSError, and a TimeoutError keeps its kind.
      long verdict = SSL_get_verify_result(ssl);
      if (verdict != X509_V_OK)
        throw TransferError("CertificateError", "certificate verification failed for " + host +
                                                    ": " + X509_verify_cert_error_string(verdict));
      throw TransferError(e.kind() == "ConnectionError" ? "TLSError" : e.kind(), e.what());
    }
  }

  void close() {
    boost::system::error_code ignored;
    // Errors are ignored, so close also works on a socket that was never opened or was already
    // closed by a timeout. It leaves the extension and mechanism sets as they are until the next
    // EHLO.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    tls.reset();
    inbuf.clear();
    identified = false;
  }
};

SmtpClient::SmtpClient(std::string ca_bundle)
    : impl_(std::make_unique<Impl>(std::move(ca_bundle))) {}

SmtpClient::~SmtpClient() {
  drop();
}

void SmtpClient::connect(const std::string& host, long long port, bool implicit_tls,
                         SmtpTimeouts timeouts) {
  Impl& s = *impl_;
  // Any earlier session is dropped first, so connect can be called again on the same client.
  s.close();
  s.host = host;
  s.timeouts = timeouts;
  if (port < 1 || port > 65535)
    throw TransferError("ConnectionError", "port " + std::to_string(port) + " is not a TCP port");
  // Taken before the lookup, so the lookup's time counts against it. With 10 s to connect and a 3
  // s lookup, the TCP connect, the implicit TLS and the greeting share the remaining 7 s.
  auto deadline = Clock::now() + timeouts.connect;
  std::string where = host + ":" + std::to_string(port);

  tcp::resolver resolver(s.io);
  tcp::resolver::results_type endpoints;
  {
    bool done = false;
    boost::system::error_code result;
    resolver.async_resolve(host, std::to_string(port),
                           [&](const boost::system::error_code& ec, tcp::resolver::results_type r) {
                             done = true;
                             result = ec;
                             endpoints = std::move(r);
                           });
    s.io.restart();
    s.io.run_for(timeouts.connect);
    if (!done) {
      // Cancelling and then draining lets the lookup handler, which refers to these locals, run
      // before they go away.
      resolver.cancel();
      s.io.restart();
      s.io.run();
      throw TransferError("TimeoutError", "looking up " + host + " timed out after " +
                                              seconds_text(timeouts.connect) + " s");
    }
    if (result)
      throw TransferError("ConnectionError",
                          "cannot find the server " + host + ": " + result.message());
  }
  s.run(
      [&](auto handler) {
        asio::async_connect(s.socket, endpoints,
                            [handler](const boost::system::error_code& ec, const tcp::endpoint&) {
                              handler(ec, 0);
                            });
      },
      deadline, "connecting to " + where, timeouts.connect);
  // With implicit TLS, the greeting itself already comes over TLS.
  if (implicit_tls) s.handshake(deadline, timeouts.connect);
  Reply greeting = s.read_reply(deadline, timeouts.connect, "waiting for the greeting of " + where);
  if (greeting.code != 220)
    throw TransferError("ConnectionError",
                        "the server " + where + " refused the session: " + greeting.text());
}

void SmtpClient::ehlo() {
  Impl& s = *impl_;
  Reply reply = s.command("EHLO " + ehlo_name(s.socket), "EHLO");
  // A 503 after an earlier EHLO keeps the sets already learnt.
  if (reply.code == 503 && s.identified) return;  // "Already identified": nothing changed
  if (reply.code != 250) throw TransferError("ProtocolError", "EHLO refused: " + reply.text());
  s.identified = true;
  s.extensions.clear();
  s.mechanisms.clear();
  // The first line is the server's greeting text and is skipped. The keyword ends at a space or
  // "=". "AUTH PLAIN LOGIN" and "AUTH=LOGIN" both give keyword AUTH, and mechanisms PLAIN and
  // LOGIN or just LOGIN, because substr(5) skips "AUTH" and its separator.
  for (size_t i = 1; i < reply.lines.size(); ++i) {
    std::string line = upper(reply.lines[i]);
    std::string keyword = line.substr(0, line.find_first_of(" ="));
    s.extensions.insert(keyword);
    if (keyword == "AUTH" && line.size() > 5) {
      std::string rest = line.substr(5);
      size_t p = 0;
      while (p < rest.size()) {
        size_t q = rest.find(' ', p);
        if (q == std::string::npos) q = rest.size();
        // Repeated spaces give empty pieces, which this test skips.
        if (q > p) s.mechanisms.insert(rest.substr(p, q - p));
        p = q + 1;
      }
    }
  }
}

void SmtpClient::starttls() {
  Impl& s = *impl_;
  if (!has_extension("STARTTLS"))
    throw TransferError("TLSError", "the server does not offer STARTTLS");
  Reply reply = s.command("STARTTLS", "STARTTLS");
  if (reply.code != 220) throw TransferError("TLSError", "STARTTLS refused: " + reply.text());
  // Anything the server sent after its reply and before the handshake was not
  // protected by TLS; taking it would let a man in the middle inject replies.
  if (!s.inbuf.empty())
    throw TransferError("TLSError", "the server sent data before the TLS handshake");
  s.handshake(Clock::now() + s.timeouts.step, s.timeouts.step);
  s.extensions.clear();
  s.mechanisms.clear();
  // The server forgets the EHLO once TLS begins, so has_extension and login see nothing until ehlo
  // is called again.
  s.identified = false;
}

void SmtpClient::login(const std::string& user, const std::string& password) {
  Impl& s = *impl_;
  if (!has_extension("AUTH"))
    throw TransferError("AuthenticationError", "the server does not offer SMTP AUTH");
  auto refused = [](const Reply& r) {
    return TransferError("AuthenticationError", "login refused: " + r.text());
  };
  // Neither the commands nor their encodings reach a log or a message: they
  // hold the password.
  if (s.mechanisms.count("PLAIN")) {
    Wiped credentials{std::string(1, '\0') + user + std::string(1, '\0') + password};
    Wiped command{"AUTH PLAIN " + base64_encode(credentials.text)};
    Reply reply = s.command(command.text, "AUTH PLAIN");
    if (reply.code != 235) throw refused(reply);
    return;
  }
  if (s.mechanisms.count("LOGIN")) {
    // LOGIN expects a 334 challenge before the user and before the password, then 235 after the
    // password.
    Reply reply = s.command("AUTH LOGIN", "AUTH LOGIN");
    if (reply.code != 334) throw refused(reply);
    reply = s.command(base64_encode(user), "AUTH LOGIN");
    if (reply.code != 334) throw refused(reply);
    Wiped encoded{base64_encode(password)};
    reply = s.command(encoded.text, "AUTH LOGIN");
    if (reply.code != 235) throw refused(reply);
    return;
  }
  std::string offered;
  // For example, a server offering only CRAM-MD5 gives "(the server offers: CRAM-MD5)".
  for (const auto& m : s.mechanisms) offered += (offered.empty() ? "" : " ") + m;
  throw TransferError("AuthenticationError",
                      "no supported login mechanism (the server offers: " + offered + ")");
}

SmtpClient::Delivery SmtpClient::send(const std::string& sender,
                                      const std::vector<std::string>& recipients,
                                      const std::string& message) {
  Impl& s = *impl_;
  std::string from;
  // An unusable sender becomes SenderRefused before any command is sent.
  try {
    from = envelope_address(sender);
  } catch (const TransferError& e) {
    throw TransferError("SenderRefused", e.what());
  }
  Reply reply = s.command("MAIL FROM:<" + from + ">", "MAIL FROM");
  if (reply.code != 250)
    throw TransferError("SenderRefused", "sender <" + from + "> refused: " + reply.text());

  Delivery delivery;
  for (const auto& recipient : recipients) {
    std::string to;
    try {
      to = envelope_address(recipient);
    } catch (const TransferError& e) {
      // A malformed recipient is refused here without an RCPT command, and the others are still
      // tried.
      delivery.refused.push_back({recipient, e.what()});
      continue;
    }
    reply = s.command("RCPT TO:<" + to + ">", "RCPT TO");
    if (reply.code == 250 || reply.code == 251)
      delivery.accepted.push_back(recipient);
    else
      delivery.refused.push_back({recipient, reply.text()});
  }
  // With no accepted recipient, RSET ends the open mail transaction. The delivery returns listing
  // every refusal, without throwing.
  if (delivery.accepted.empty()) {
    reply = s.command("RSET", "RSET");
    if (reply.code != 250) throw TransferError("ProtocolError", "RSET refused: " + reply.text());
    return delivery;
  }

  reply = s.command("DATA", "DATA");
  if (reply.code != 354) throw TransferError("DataRefused", "DATA refused: " + reply.text());

  // CRLF line ends, a leading "." doubled, and the closing ".".
  std::string data;
  // The reserve leaves about 2% room for the added CRs and dots.
  data.reserve(message.size() + message.size() / 50 + 8);
  bool line_start = true;
  // A lone CR, a lone LF and CRLF each become one CRLF. "a\n.b" becomes "a\r\n..b\r\n.\r\n": the
  // dot opening the second line is doubled and the text gains a final line end.
  for (size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (line_start && c == '.') data += '.';
    line_start = false;
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      data += "\r\n";
      line_start = true;
    } else {
      data += c;
    }
  }
  // Makes the closing dot start its own line. An empty message sends just ".\r\n".
  if (!line_start) data += "\r\n";
  data += ".\r\n";
  s.write_all(data, s.timeouts.step, "sending the message");
  // The final reply gets its own data_end limit, separate from the step limit of the writes.
  reply = s.read_reply(Clock::now() + s.timeouts.data_end, s.timeouts.data_end,
                       "waiting for the server to take the message");
  if (reply.code != 250) throw TransferError("DataRefused", "message refused: " + reply.text());
  return delivery;
}

void SmtpClient::drop() {
  // Closes the connection without a QUIT command.
  impl_->close();
}

const std::set<std::string>& SmtpClient::auth_mechanisms() const {
  return impl_->mechanisms;
}

bool SmtpClient::has_extension(const std::string& keyword) const {
  // Keywords are stored uppercased, so the lookup ignores case: "starttls" finds "STARTTLS".
  return impl_->extensions.count(upper(keyword)) > 0;
}

}  // namespace halvik
