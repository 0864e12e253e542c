// The GUI bridge's HTTP and WebSocket server. Kept in a translation unit of
// its own: Beast and Asio are heavy to compile.
#include "webgui/gui_server.h"

#include <sys/stat.h>
#include <unistd.h>

// clang-format off
#include <utility>  // before Asio: Boost 1.74 uses std::exchange without including it
// clang-format on
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/files.h"
#include "base/installation.h"
#include "base/logger.h"
#include "base/text.h"
#include "webgui/byte_range.h"
#include "webgui/gui_message.h"
#include "webgui/login_limiter.h"

namespace halvik {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;

namespace {

// Bounds the body of a plain HTTP request; calls from the pages travel over the WebSocket channel,
// whose messages are bounded by kMaxMessage instead.
constexpr size_t kMaxRequestBody = 64 * 1024;
// Tone files and settings travel as one message each.
constexpr size_t kMaxMessage = 8 * 1024 * 1024;
// Operations running at once for all pages together; more are refused.
constexpr int kMaxCallsInFlight = 32;
// Messages waiting for a page that does not read; beyond this it is dropped.
constexpr size_t kMaxQueuedMessages = 512;
// The pause before accepting again after accepting failed.
constexpr auto kAcceptRetry = std::chrono::milliseconds(500);
// Lines about refused connections and failed accepts come at most this often,
// so a flood does not flood the log.
constexpr auto kNoticeInterval = std::chrono::seconds(60);

// Picks the type by file extension, compared in lower case, so "Tone.WAV" gets "audio/wav"; an
// extension not listed, or no extension, gets "application/octet-stream".
std::string_view content_type(const fs::path& file) {
  static const std::map<std::string, std::string_view> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
      {".amr", "audio/amr"},
      {".woff2", "font/woff2"},
  };
  auto it = types.find(lowercase(file.extension().string()));
  return it == types.end() ? std::string_view("application/octet-stream") : it->second;
}

// Decodes %XX escapes and copies every other byte as it is, so '+' stays '+'. Example: "/a%20b"
// gives "/a b". Any malformed escape makes the whole result nullopt rather than a partial text.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two hex digits after it: "%4" at the end of the text or "%zz" fails the decode.
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
      return std::nullopt;
    // Two hex digits read in base 16 give one byte, e.g. "2F" gives '/'; "%00" gives a NUL byte,
    // which resolve() refuses later.
    out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// The value of `name` in the query of `target` ("" when absent).
std::string query_value(std::string_view target, std::string_view name) {
  // Only the part after the first '?' is searched, pair by pair split at '&'; the first pair whose
  // name matches wins.
  auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    // A pair that is only the name, with no '=', does not count as a match. A value that fails to
    // decode gives "" instead of an error.
    if (pair.substr(0, eq) == name && eq != std::string_view::npos)
      return percent_decode(pair.substr(eq + 1)).value_or("");
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

// Compares every byte of `a` even after a difference is found, so the time taken depends on the
// length of `a` and not on where the texts differ. A length difference alone already makes the
// result false.
bool constant_time_equal(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // `b` is indexed modulo its length so a longer `a` stays in range; the max with 1 avoids a
  // modulo by zero when `b` is empty.
  for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i % std::max<size_t>(b.size(), 1)];
  return diff == 0;
}

// True when every component of `root` is a leading component of `file`. Comparing whole components
// means root "/srv/gui" admits "/srv/gui/a.html" but not "/srv/guide/x".
bool path_within(const fs::path& file, const fs::path& root) {
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  return r == root.end();
}

// The modification time of `file` as an HTTP date ("" when unknown).
std::string http_date_of(const fs::path& file) {
  // A file that cannot be stat'ed gives "", and the caller then sends no Last-Modified header.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "";
  std::tm tm{};
  gmtime_r(&st.st_mtime, &tm);
  char text[64];
  return std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm) ? text : "";
}

std::string local_host_name() {
  char name[256] = {};
  // One byte less than the zeroed buffer is passed, so the name stays NUL-terminated even when
  // gethostname truncates it.
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return lowercase(name);
}

class WsSession;
class ConnectionSlot;

}  // namespace

// Shared state of the server. It is owned by a shared_ptr, so detached call and page-closed
// threads can keep it alive through shared_from_this until they end.
struct GuiServer::Impl : std::enable_shared_from_this<Impl> {
  GuiServerOptions options;
  // Shared and const: call threads read it without locking, and the operation pointers they hold
  // stay valid while this pointer lives.
  std::shared_ptr<const GuiOperationTable> operations;
  PageClosed page_closed;
  fs::path gui_root;
  fs::path audio_root;
  std::set<std::string> host_names;  // allowed Host names besides the addresses
  // Set first by stop(); the accept loop and remove_session() check it to do no more work.
  std::atomic<bool> stopping{false};
  // Counts operations running on their own threads across all sessions; handle() raises it before
  // starting a thread and each thread lowers it when done.
  std::atomic<int> calls_in_flight{0};
  // Page-closed handlers run on threads of their own (they may wait); stop()
  // waits for them so none runs after the server is gone.
  std::mutex closing_mutex;
  std::condition_variable closing_done;
  // Guarded by closing_mutex; raised before a page-closed thread starts so stop() cannot miss one
  // that has not begun.
  int closing_handlers = 0;
  // The port actually bound, read back from the acceptor, so a configured port 0 shows the one the
  // system chose.
  unsigned short bound_port = 0;
  std::vector<std::thread> threads;

  mutable std::mutex sessions_mutex;
  // Open channels keyed by address, with the page name; the weak_ptr lets the map list a session
  // without keeping it alive.
  std::map<const WsSession*, std::pair<std::weak_ptr<WsSession>, std::string>> sessions;

  // Tracks failed logins by client address and how long a client must wait before trying again.
  std::unique_ptr<LoginLimiter> logins;
  // Connections open, in all and by client address.
  std::mutex connections_mutex;
  int connections = 0;
  // An address appears here only while at least one of its connections is open; admit() and
  // release() erase entries that fall to zero.
  std::map<net::ip::address, int> connections_by_address;
  // Each is read and written only under connections_mutex or from the single pending accept
  // handler, so notice_due() needs no lock of its own.
  std::optional<std::chrono::steady_clock::time_point> last_refusal_notice, last_accept_notice;

  // Destroyed first (declared last): the handlers it still holds end their
  // sessions while the members above exist.
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  // Waits out kAcceptRetry before accepting again after a failed accept.
  net::steady_timer accept_retry{ioc};

  bool host_allowed(std::string_view host_header, const tcp::endpoint& local) const;
  bool authorised(const http::request<http::string_body>& request) const;
  std::optional<fs::path> resolve(std::string_view target) const;
  void do_accept();
  // A slot for a connection from `address`, or nullptr when it is over a bound.
  std::unique_ptr<ConnectionSlot> admit(const net::ip::address& address);
  void release(const net::ip::address& address);
  // Whether a notice timed by `last` may be printed now (and marks it printed).
  bool notice_due(std::optional<std::chrono::steady_clock::time_point>& last);
  void add_session(const std::shared_ptr<WsSession>& session, const std::string& page);
  void remove_session(const WsSession* session, const std::string& page);
  std::vector<std::string> open_pages() const;
};

namespace {

// A connection counted against the server's bounds while it lives.
class ConnectionSlot {
 public:
  // Made only by admit(), after it has counted the connection, so each slot's destructor undoes
  // exactly one count.
  ConnectionSlot(GuiServer::Impl* server, net::ip::address address)
      : server_(server), address_(std::move(address)) {}
  // Runs when the owning HTTP or WebSocket session ends, whichever holds the slot last.
  ~ConnectionSlot() { server_->release(address_); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  const net::ip::address& address() const { return address_; }

 private:
  GuiServer::Impl* server_;
  net::ip::address address_;
};

// One page's call channel.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  // The server outlives its sessions: they live in handlers of its io_context.
  WsSession(tcp::socket&& socket, GuiServer::Impl* server, std::string page,
            std::unique_ptr<ConnectionSlot> slot)
      : ws_(std::move(socket)), server_(server), page_(std::move(page)), slot_(std::move(slot)) {}

  // Covers the end of a session whose read never failed, such as one dropped at stop(); closed()
  // makes sure it is removed once.
  ~WsSession() { closed(); }

  // Takes over the HTTP upgrade request that HttpSession already checked and completes the
  // WebSocket handshake with it.
  void run(http::request<http::string_body> request) {
    // The WebSocket stream's own timeouts below replace the TCP stream's timer, which would
    // otherwise close an idle but live channel.
    beast::get_lowest_layer(ws_).expires_never();
    // A page that is gone without closing (a sleeping laptop, a cut network)
    // answers no ping and its channel is closed.
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = server_->options.request_time;
    // With keep_alive_pings, Beast sends a ping when half of idle_timeout passes quietly and
    // closes the channel if no reply arrives before the rest passes.
    timeout.idle_timeout = server_->options.ping_time;
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    // A larger message fails the read, and on_read() then closes the channel.
    ws_.read_message_max(kMaxMessage);
    ws_.async_accept(request, beast::bind_front_handler(&WsSession::on_accept, shared_from_this()));
  }

  // Queues `text` for the page; safe from any thread.
  void send(std::string text) {
    // The work runs on the session's strand, so queue_ is only touched there and needs no lock.
    net::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      // A page that falls 512 messages behind loses its connection; the pending read then fails
      // and on_read() ends the session.
      if (self->queue_.size() >= kMaxQueuedMessages) {
        beast::error_code ec;
        beast::get_lowest_layer(self->ws_).socket().close(ec);
        return;
      }
      self->queue_.push_back(std::move(text));
      // A write is started only when the queue was empty; otherwise on_write() continues the chain
      // already running.
      if (self->queue_.size() == 1) self->do_write();
    });
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return;
    accepted_ = true;
    // Only an accepted channel is listed in the server's sessions, and only such a channel
    // triggers the page-closed handler later.
    server_->add_session(shared_from_this(), page_);
    do_read();
  }

  void do_read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, size_t) {
    if (ec) {
      closed();
      return;
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    // The whole buffer is consumed so the next message starts empty.
    buffer_.consume(buffer_.size());
    handle(text);
    // Reading resumes at once: replies come from call threads and may arrive in a different order,
    // matched by their "id".
    do_read();
  }

  // Every message gets a reply carrying its "id": a parse error, an unknown name, a refusal when
  // busy, or the call's result.
  void handle(const std::string& text) {
    GuiCallMessage message = read_gui_message(text);
    json id = std::move(message.id);
    if (!message.error.empty()) {
      send(gui_message_text({{"id", id}, {"error", message.error}}));
      return;
    }
    const std::string name = std::move(message.call);
    json args = std::move(message.args);

    const GuiOperation* operation = server_->operations->find(name);
    if (!operation) {
      send(gui_message_text({{"id", id}, {"error", "no operation called " + name}}));
      return;
    }
    // fetch_add returns the count before this call, so with 32 running the 33rd sees 32, is
    // refused, and takes its count back.
    if (server_->calls_in_flight.fetch_add(1) >= kMaxCallsInFlight) {
      server_->calls_in_flight.fetch_sub(1);
      send(gui_message_text({{"id", id}, {"error", "the station is busy; try again"}}));
      return;
    }
    // Every call on a thread of its own: a slow mail or tone reload holds up
    // neither the other pages nor the main loop.
    try {
      // The thread keeps the server (and so its operations) alive until it ends.
      std::thread([self = shared_from_this(), server = server_->shared_from_this(), operation, name,
                   args = std::move(args), id]() mutable {
        json reply;
        try {
          // A null result still gives a "result" member; any exception becomes an "error" with its
          // text, so the page always gets an answer.
          reply = {{"id", id}, {"result", (*operation)(args)}};
        } catch (const std::exception& e) {
          print_trace("GUI operation " + name, e);
          reply = {{"id", id}, {"error", e.what()}};
        } catch (...) {
          print_trace("GUI operation " + name, std::current_exception());
          reply = {{"id", id}, {"error", "unknown error"}};
        }
        self->send(gui_message_text(reply));
        self.reset();  // before the server it points to
        server->calls_in_flight.fetch_sub(1);
      }).detach();
    } catch (const std::system_error& e) {
      // std::thread throws system_error when no thread can be started; the count taken above is
      // returned so the limit does not shrink.
      server_->calls_in_flight.fetch_sub(1);
      send(gui_message_text(
          {{"id", id}, {"error", std::string("cannot start the call: ") + e.what()}}));
    }
  }

  void do_write() {
    // Replies are sent as text frames.
    ws_.text(true);
    // The buffer points into queue_.front(), which stays in place until on_write() pops it;
    // push_back on a deque does not move existing elements.
    ws_.async_write(net::buffer(queue_.front()),
                    beast::bind_front_handler(&WsSession::on_write, shared_from_this()));
  }

  // Pops only after a write finished, then writes the next queued message if any.
  void on_write(beast::error_code ec, size_t) {
    if (ec) {
      // After a failed write the queued messages are dropped.
      queue_.clear();
      return;
    }
    queue_.pop_front();
    if (!queue_.empty()) do_write();
  }

  // Called from both on_read() on error and the destructor; the flags make removal happen at most
  // once and only for an accepted channel.
  void closed() {
    if (!accepted_ || closed_) return;
    closed_ = true;
    server_->remove_session(this, page_);
  }

  websocket::stream<beast::tcp_stream> ws_;
  GuiServer::Impl* server_;
  std::string page_;
  std::unique_ptr<ConnectionSlot> slot_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  bool accepted_ = false;
  bool closed_ = false;
};

// One HTTP connection: files, or the upgrade to the call channel.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // The slot counts this connection; it moves to the WsSession on upgrade, so the count lasts
  // until the channel ends too.
  HttpSession(tcp::socket&& socket, GuiServer::Impl* server, std::unique_ptr<ConnectionSlot> slot)
      : stream_(std::move(socket)), server_(server), slot_(std::move(slot)) {}

  // Starts reading on the connection's strand, so every handler of this session runs there.
  void run() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&HttpSession::do_read, shared_from_this()));
  }

 private:
  using Response = http::response<http::string_body>;

  void do_read() {
    // A fresh parser per request, as a request_parser handles only one message on a kept-alive
    // connection.
    parser_.emplace();
    // A body over 64 KiB or headers over 16 KiB fail the read, and the connection is dropped
    // without a reply.
    parser_->body_limit(kMaxRequestBody);
    parser_->header_limit(16 * 1024);
    // A client that holds a connection without sending a request, or sends
    // it slowly, is closed before anything is checked.
    stream_.expires_after(server_->options.request_time);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  // Every reply, errors included, carries the same no-store and security headers.
  Response response(http::status status, const http::request<http::string_body>& request,
                    std::string body, std::string_view type = "text/plain; charset=utf-8") {
    Response res{status, request.version()};
    res.set(http::field::server, "Halvik");
    res.set(http::field::content_type, std::string(type));
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
    // Allows scripts, styles, images and connections only from this server, plus inline styles and
    // data: images; no site may frame the pages.
    res.set("Content-Security-Policy",
            "default-src 'self'; img-src 'self' data:; media-src 'self'; "
            "style-src 'self' 'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'");
    res.keep_alive(request.keep_alive());
    res.body() = std::move(body);
    // Sets Content-Length from the body.
    res.prepare_payload();
    return res;
  }

  void on_read(beast::error_code ec, size_t) {
    // The client closed cleanly between requests; only the sending side is shut down.
    if (ec == http::error::end_of_stream) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    // A timeout, a size limit or a malformed request ends the session silently; its slot is
    // released when the session is destroyed.
    if (ec) return;
    http::request<http::string_body> request = parser_->release();

    beast::error_code local_ec;
    const tcp::endpoint local = stream_.socket().local_endpoint(local_ec);
    const std::string host(request[http::field::host]);
    // The Host check comes before the password, so a request naming an unknown host gets no login
    // prompt at all.
    if (local_ec || !server_->host_allowed(host, local))
      return send(response(http::status::forbidden, request, "Unknown host\n"));
    const std::string client = slot_->address().to_string();
    // A client that is being refused gets 429 without its password being checked, so it cannot
    // keep trying while refused.
    if (const double wait = server_->logins->refused_for(client); wait > 0) {
      Response res = response(http::status::too_many_requests, request, "Too many failed logins\n");
      // Retry-After is given in whole seconds, rounded up: a wait of 2.3 seconds gives 3.
      res.set(http::field::retry_after, std::to_string(static_cast<long>(std::ceil(wait))));
      res.keep_alive(false);
      return send(std::move(res));
    }
    // Only a request that sent an Authorization header counts as a failed login; a request with
    // none just gets the 401 challenge.
    if (!server_->authorised(request)) {
      // A request without a password is how a browser learns it must ask.
      if (request.count(http::field::authorization)) server_->logins->failed(client);
      Response res = response(http::status::unauthorized, request, "Password required\n");
      res.set(http::field::www_authenticate, "Basic realm=\"Halvik\", charset=\"UTF-8\"");
      return send(std::move(res));
    }

    const std::string target(request.target());
    if (websocket::is_upgrade(request)) {
      const std::string origin = lowercase(std::string(request[http::field::origin]));
      if (origin != "http://" + lowercase(host))
        return send(response(http::status::forbidden, request, "Cross-site call refused\n"));
      // The query is ignored when matching the path, so "/bridge?page=x" matches.
      if (target.substr(0, target.find('?')) != "/bridge")
        return send(response(http::status::not_found, request, "Not found\n"));
      // The page name comes from the "page" query value; open_pages() and the page-closed handler
      // report it.
      std::string page = query_value(target, "page");
      if (page.empty()) page = "unnamed page";
      // The socket and the connection slot move to the new session; this HttpSession then ends, as
      // nothing holds it any more.
      std::make_shared<WsSession>(stream_.release_socket(), server_, std::move(page),
                                  std::move(slot_))
          ->run(std::move(request));
      return;
    }

    // Only GET and HEAD are served.
    if (request.method() != http::verb::get && request.method() != http::verb::head)
      return send(response(http::status::method_not_allowed, request, "Not allowed\n"));

    // Generated pages are looked up by the path without its query, before any file.
    const auto generated = server_->options.generated.find(target.substr(0, target.find('?')));
    if (generated != server_->options.generated.end()) {
      GeneratedPage page;
      // A generator that throws gives a 500 with the exception text.
      try {
        page = generated->second();
      } catch (const std::exception& e) {
        return send(
            response(http::status::internal_server_error, request, std::string(e.what()) + "\n"));
      }
      Response res = response(http::status::ok, request, std::move(page.body), page.content_type);
      if (request.method() == http::verb::head) res.body().clear();
      return send(std::move(res));
    }

    // resolve() returns nullopt for anything outside the served folders, and that is answered like
    // a missing file.
    auto file = server_->resolve(target);
    if (!file) return send(response(http::status::not_found, request, "Not found\n"));
    std::optional<std::string> body;
    try {
      body = read_file(*file);
    } catch (const std::exception&) {
    }
    // A file that fails to read gets the same 404 as one that does not exist.
    if (!body) return send(response(http::status::not_found, request, "Not found\n"));
    const bool head = request.method() == http::verb::head;
    const size_t size = body->size();
    // A request without a Range header is expected to give a whole-file result, so the plain 200
    // path below applies.
    const ByteRange range = parse_byte_range(std::string(request[http::field::range]), size);
    if (range.kind == ByteRange::Kind::unsatisfiable) {
      Response res = response(http::status::range_not_satisfiable, request, "");
      res.set(http::field::content_range, "bytes */" + std::to_string(size));
      return send(std::move(res));
    }
    // Only the requested part is sent; with first 0 and last 499 of a 1000-byte file the header
    // below reads "bytes 0-499/1000".
    if (range.kind == ByteRange::Kind::part) *body = body->substr(range.first, range.length());
    Response res = response(
        range.kind == ByteRange::Kind::part ? http::status::partial_content : http::status::ok,
        request, std::move(*body), content_type(*file));
    // Seeking in a recording asks for parts of it.
    res.set(http::field::accept_ranges, "bytes");
    if (range.kind == ByteRange::Kind::part)
      res.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                              std::to_string(range.last) + "/" +
                                              std::to_string(size));
    if (const std::string modified = http_date_of(*file); !modified.empty())
      res.set(http::field::last_modified, modified);
    // HEAD gets the same headers as GET, with Content-Length set to the size the body would have
    // had.
    if (head) {
      const auto size = res.body().size();
      res.body().clear();
      res.content_length(size);
    }
    send(std::move(res));
  }

  void send(Response&& res) {
    // The response is held by the completion handler, so it lives until the asynchronous write
    // finishes.
    auto owned = std::make_shared<Response>(std::move(res));
    // A client that reads the reply too slowly is closed when write_time passes.
    stream_.expires_after(server_->options.write_time);
    http::async_write(stream_, *owned,
                      [self = shared_from_this(), owned](beast::error_code ec, size_t) {
                        // need_eof() is true when the response is not keep-alive, so the
                        // connection is shut down after it.
                        self->on_write(owned->need_eof(), ec);
                      });
  }

  void on_write(bool close, beast::error_code ec) {
    if (ec) return;
    if (close) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    // A kept-alive connection goes on to read its next request.
    do_read();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  GuiServer::Impl* server_;
  std::unique_ptr<ConnectionSlot> slot_;
};

}  // namespace

// Accepts a Host of a loopback name, the local address the connection reached, or one of
// host_names, each with the bound port; a Host without a port is accepted only when the port is
// 80. Example: on port 8080, "localhost:8080" passes and "localhost" fails.
bool GuiServer::Impl::host_allowed(std::string_view host_header, const tcp::endpoint& local) const {
  const std::string host = lowercase(host_header);
  const std::string port = ":" + std::to_string(bound_port);
  auto matches = [&](const std::string& name) {
    return host == name + port || (bound_port == 80 && host == name);
  };
  if (matches("127.0.0.1") || matches("localhost") || matches("[::1]")) return true;
  const auto address = local.address();
  // IPv6 addresses appear in Host headers in brackets, so the local address is bracketed before
  // comparing.
  if (matches(address.is_v6() ? "[" + address.to_string() + "]" : address.to_string())) return true;
  for (const auto& name : host_names)
    if (matches(name)) return true;
  return false;
}

bool GuiServer::Impl::authorised(const http::request<http::string_body>& request) const {
  // With no password configured every request is authorised.
  if (options.password.empty()) return true;
  const auto header = request[http::field::authorization];
  const std::string_view value(header.data(), header.size());
  constexpr std::string_view kBasic = "Basic ";
  // The scheme name is matched in any case, and a header of just "Basic " with nothing after it
  // fails.
  if (value.size() <= kBasic.size() || lowercase(value.substr(0, kBasic.size())) != "basic ")
    return false;
  auto decoded = base64_decode(value.substr(kBasic.size()));
  if (!decoded) return false;
  // The user name, up to the first colon, is ignored; everything after that colon is compared, so
  // a password may contain colons.
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  return constant_time_equal(std::string_view(*decoded).substr(colon + 1), options.password);
}

std::optional<fs::path> GuiServer::Impl::resolve(std::string_view target) const {
  // The query is cut off before decoding, and the checks below run on the decoded path, so
  // "%2e%2e" is caught as "..".
  auto decoded = percent_decode(target.substr(0, target.find('?')));
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  std::string path = *decoded;
  // A NUL byte or a backslash anywhere in the path is refused.
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos)
    return std::nullopt;
  if (path == "/") path = "/index.html";

  fs::path root = gui_root;
  std::string relative = path.substr(1);
  constexpr std::string_view kAudio = "/audio/";
  // With an audio folder, "/audio/<name>" maps to a file directly in it; a deeper path under
  // "/audio/" is refused. Without one, "/audio/..." is looked up under the GUI folder.
  if (!audio_root.empty() && path.starts_with(kAudio)) {
    root = audio_root;
    relative = path.substr(kAudio.size());
    if (relative.find('/') != std::string::npos) return std::nullopt;
  }
  // "/audio/" alone, or a missing root, finds nothing.
  if (root.empty() || relative.empty()) return std::nullopt;
  // No empty, "." or ".." parts and no hidden files.
  size_t start = 0;
  // Using <= makes a trailing slash yield a final empty part, so "css/" and "a//b" are refused
  // while "css/app.css" passes as "css" and "app.css".
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string_view part = std::string_view(relative).substr(start, end - start);
    if (part.empty() || part.front() == '.') return std::nullopt;
    start = end + 1;
  }
  std::error_code ec;
  // canonical fails for a file that does not exist, and resolves symbolic links before the
  // containment check.
  const fs::path file = fs::canonical(root / relative, ec);
  // Symbolic links are followed, but only to files inside the folder.
  if (ec || !path_within(file, root) || !fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

void GuiServer::Impl::do_accept() {
  // Each connection gets its own strand, so one session's handlers never run at once even with
  // several io_context threads.
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    // Once stopping, the accept chain ends here and no new connection is taken.
    if (stopping) return;
    if (ec) {
      // Out of descriptors (EMFILE) or memory, accepting again at once fails
      // again at once: a loop that would take a core. The pause leaves what
      // is freed meanwhile to the alert path.
      if (notice_due(last_accept_notice))
        print("The GUI server cannot accept a connection: " + ec.message() + "; trying again");
      accept_retry.expires_after(kAcceptRetry);
      accept_retry.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && !stopping) do_accept();
      });
      return;
    }
    // A client already gone can make remote_endpoint fail; its socket is closed without opening a
    // session.
    beast::error_code endpoint_ec;
    const tcp::endpoint remote = socket.remote_endpoint(endpoint_ec);
    // A connection over either bound is closed at once, without a reply.
    if (auto slot = endpoint_ec ? nullptr : admit(remote.address()))
      std::make_shared<HttpSession>(std::move(socket), this, std::move(slot))->run();
    else
      socket.close(endpoint_ec);
    // Accepting continues after each connection, whether admitted or not.
    do_accept();
  });
}

// Refuses when the total of open connections or the count from this address has reached its bound;
// otherwise counts the connection in both and returns the slot that will release it.
std::unique_ptr<ConnectionSlot> GuiServer::Impl::admit(const net::ip::address& address) {
  std::lock_guard lock(connections_mutex);
  // operator[] creates a zero entry for a new address.
  int& from_address = connections_by_address[address];
  if (connections >= options.max_connections ||
      from_address >= options.max_connections_per_address) {
    // A refused address with no open connection is erased again, so refusals do not grow the map.
    if (from_address == 0) connections_by_address.erase(address);
    // Called under connections_mutex, which also guards last_refusal_notice.
    if (notice_due(last_refusal_notice))
      print("GUI connections refused: " + std::to_string(connections) + " open, " +
            std::to_string(from_address) + " from " + address.to_string() + " (at most " +
            std::to_string(options.max_connections) + ", " +
            std::to_string(options.max_connections_per_address) + " per address)");
    return nullptr;
  }
  ++connections;
  ++from_address;
  return std::make_unique<ConnectionSlot>(this, address);
}

// Lowers both counts and erases the address entry when its count reaches zero.
void GuiServer::Impl::release(const net::ip::address& address) {
  std::lock_guard lock(connections_mutex);
  --connections;
  if (auto it = connections_by_address.find(address);
      it != connections_by_address.end() && --it->second <= 0)
    connections_by_address.erase(it);
}

// The first call always prints; after that, at most once per 60 seconds. A refused notice does not
// move `last`.
bool GuiServer::Impl::notice_due(std::optional<std::chrono::steady_clock::time_point>& last) {
  const auto now = std::chrono::steady_clock::now();
  if (last && now - *last < kNoticeInterval) return false;
  last = now;
  return true;
}

void GuiServer::Impl::add_session(const std::shared_ptr<WsSession>& session,
                                  const std::string& page) {
  std::lock_guard lock(sessions_mutex);
  // A second add for the same session replaces its entry.
  sessions[session.get()] = {session, page};
}

void GuiServer::Impl::remove_session(const WsSession* session, const std::string& page) {
  {
    std::lock_guard lock(sessions_mutex);
    sessions.erase(session);
  }
  // While stopping, and when no handler is set, a closed page only leaves the list.
  if (stopping || !page_closed) return;
  {
    std::lock_guard lock(closing_mutex);
    // Counted before the thread starts, so stop() waits for it even if it has not run yet.
    ++closing_handlers;
  }
  try {
    // The thread holds the server alive until the handler returns.
    std::thread([self = shared_from_this(), page] {
      try {
        // The handler gets the closed page's name and a function that lists the pages open when it
        // is called, which already excludes this one.
        self->page_closed(page, [self] { return self->open_pages(); });
      } catch (const std::exception& e) {
        print_trace("window_closed", e);
      }
      std::lock_guard lock(self->closing_mutex);
      --self->closing_handlers;
      self->closing_done.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    // No thread could be started: the count is taken back so stop() does not wait for a handler
    // that never runs.
    std::lock_guard lock(closing_mutex);
    --closing_handlers;
    print_trace("window_closed", e);
  }
}

// One name per open channel, ordered by session address rather than by opening; a page open twice
// appears twice.
std::vector<std::string> GuiServer::Impl::open_pages() const {
  std::lock_guard lock(sessions_mutex);
  std::vector<std::string> pages;
  for (const auto& [key, entry] : sessions) pages.push_back(entry.second);
  return pages;
}

GuiServer::GuiServer(GuiServerOptions options, std::shared_ptr<const GuiOperationTable> operations,
                     PageClosed page_closed)
    : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->operations = std::move(operations);
  impl_->page_closed = std::move(page_closed);
  // The limiter uses the clock from the options, which must be set.
  impl_->logins = std::make_unique<LoginLimiter>(*impl_->options.clock);
}

// Stops the server if start() ran, so no thread still uses it after destruction.
GuiServer::~GuiServer() {
  stop();
}

void GuiServer::start() {
  Impl& s = *impl_;
  std::error_code ec;
  // The GUI folder must exist: canonical fails otherwise and start() throws.
  s.gui_root = fs::canonical(s.options.gui_dir, ec);
  if (ec)
    throw std::runtime_error("GUI folder " + s.options.gui_dir.string() + ": " + ec.message());
  // An audio folder that cannot be resolved is dropped without an error, and "/audio/..." paths
  // then fall back to the GUI folder.
  if (!s.options.audio_dir.empty()) {
    s.audio_root = fs::canonical(s.options.audio_dir, ec);
    if (ec) s.audio_root.clear();
  }
  // The machine's host name and its ".local" form are accepted as Host names.
  const std::string host = local_host_name();
  if (!host.empty()) {
    s.host_names.insert(host);
    s.host_names.insert(host + ".local");
  }
  // Further names the station is reached by (a DNS name of its own), comma-separated.
  std::string extra = installation_setting("GUI_HOST_NAMES");
  // Splits at commas, trims each name and skips empty ones: " a, B,,c" gives "a", "b" and "c".
  size_t start = 0;
  while (start < extra.size()) {
    size_t comma = extra.find(',', start);
    if (comma == std::string::npos) comma = extra.size();
    const std::string_view name = trim(std::string_view(extra).substr(start, comma - start));
    if (!name.empty()) s.host_names.insert(lowercase(name));
    start = comma + 1;
  }

  const std::string where = s.options.address + ":" + std::to_string(s.options.port);
  beast::error_code bec;
  const auto address = net::ip::make_address(s.options.address, bec);
  if (bec)
    throw std::runtime_error("GUI server address " + s.options.address + ": " + bec.message());
  const tcp::endpoint endpoint(address, s.options.port);
  s.acceptor.open(endpoint.protocol(), bec);
  // reuse_address lets a restarted station bind its port while old connections on it are still
  // closing.
  if (!bec) s.acceptor.set_option(net::socket_base::reuse_address(true), bec);
  if (!bec) s.acceptor.bind(endpoint, bec);
  if (!bec) s.acceptor.listen(net::socket_base::max_listen_connections, bec);
  // On any failure the acceptor is closed before throwing, so a later start() begins afresh.
  if (bec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    throw std::runtime_error("the GUI server cannot listen on " + where + ": " + bec.message());
  }
  // Read after listen so the port is known even when port 0 was asked for.
  s.bound_port = s.acceptor.local_endpoint().port();
  s.do_accept();
  // At least one thread runs the io_context; the threads hold a raw pointer, valid because stop()
  // joins them before the server goes away.
  for (int i = 0; i < std::max(1, s.options.threads); ++i)
    s.threads.emplace_back([impl = impl_.get()] { impl->ioc.run(); });
}

// Stops accepting and handling, joins the io_context threads, then waits for every page-closed
// handler to finish. A second call joins nothing and only waits again.
void GuiServer::stop() {
  if (!impl_) return;
  // Set before anything else so the accept handler and remove_session() see it.
  impl_->stopping = true;
  net::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  // run() returns in every thread once the io_context is stopped, so the joins below end.
  impl_->ioc.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
  // Waits until every page-closed thread has lowered closing_handlers to zero.
  std::unique_lock lock(impl_->closing_mutex);
  impl_->closing_done.wait(lock, [impl = impl_.get()] { return impl->closing_handlers == 0; });
}

unsigned short GuiServer::port() const {
  return impl_->bound_port;
}

void GuiServer::write_status_line(const std::string& line) {
  if (impl_->stopping) return;
  // The message has the same call form the pages use, with the line as its only argument, and is
  // built once for all pages.
  const std::string message =
      gui_message_text({{"call", "write_status_line"}, {"args", json::array({line})}});
  // Sessions are collected under the lock and sent to outside it; an entry whose session is
  // already being destroyed fails lock() and is skipped.
  std::vector<std::shared_ptr<WsSession>> targets;
  {
    std::lock_guard lock(impl_->sessions_mutex);
    for (const auto& [key, entry] : impl_->sessions)
      if (auto session = entry.first.lock()) targets.push_back(std::move(session));
  }
  // send() only queues on each session's strand, so this returns without waiting for any page.
  for (auto& session : targets) session->send(message);
}

std::vector<std::string> GuiServer::open_pages() const {
  return impl_->open_pages();
}

}  // namespace halvik
