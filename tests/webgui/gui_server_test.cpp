// The GUI bridge over real sockets: files, the call channel, status lines,
// and the checks that keep other web sites and other folders out.
#include "webgui/gui_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "base/local_time.h"
#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "webgui/port_probe.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;

// Runs GuiServer over real loopback sockets and checks what it serves, refuses and reports. The
// fixture builds a temporary tree with a gui folder, an audio folder, a secret file outside both,
// and links that point inside and outside; it registers two operations and starts the server on a
// port the system picks. The helpers each open their own connection: http_get sends one plain
// request, Page opens the WebSocket call channel, IdleConnection connects and stays silent, and
// Listener holds a port. The close callback records page names under a mutex and condition
// variable, which the tests wait on. The last tests exercise the port probe on its own.
struct Reply {
  unsigned status = 0;
  std::string body;
  std::string content_type;
  std::string content_range;
};

// Opens a new connection for every request and throws if connecting or reading fails. Binding to
// `source` first lets a test appear to the server as another loopback address, such as 127.0.0.2.
Reply http_get(unsigned short port, const std::string& target,
               std::map<std::string, std::string> headers = {},
               const std::string& source = "127.0.0.1") {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.open(tcp::v4());
  // Port 0 lets the system choose the client's local port, so only the address is fixed.
  socket.bind({net::ip::make_address(source), 0});
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // set replaces a field already present, so a "Host" entry here overrides the default one set
  // above.
  for (const auto& [k, v] : headers) request.set(k, v);
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  // Reads exactly one response; a header the server did not send comes back as an empty string in
  // the Reply.
  http::read(socket, buffer, response);
  return {response.result_int(), response.body(), std::string(response[http::field::content_type]),
          std::string(response[http::field::content_range])};
}

// The status of a request for the start page; 0 when the connection failed.
unsigned http_get_status(unsigned short port) {
  try {
    return http_get(port, "/").status;
  } catch (const std::exception&) {
    return 0;
  }
}

// A page's call channel, as the client script opens it.
class Page {
 public:
  // The handshake throws beast::system_error when the server declines the upgrade, which the
  // refusal tests rely on. An empty origin becomes the server's own host; "none" sends no Origin
  // header at all; the page name travels in the query string.
  Page(unsigned short port, const std::string& name, std::string origin = "",
       std::map<std::string, std::string> headers = {})
      : ws_(ioc_) {
    ws_.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
    const std::string host = "127.0.0.1:" + std::to_string(port);
    if (origin.empty()) origin = "http://" + host;
    // The decorator runs during the handshake, so it captures origin and headers by copy.
    ws_.set_option(websocket::stream_base::decorator([=](websocket::request_type& request) {
      if (origin != "none") request.set(http::field::origin, origin);
      for (const auto& [k, v] : headers) request.set(k, v);
    }));
    ws_.handshake(host, "/bridge?page=" + name);
  }
  // Each call gets the next id, starting at 1. Messages with any other id, such as pushed status
  // lines, are read and dropped until the reply with this call's id arrives.
  json call(const std::string& name, json args = json::array()) {
    ws_.write(net::buffer(json{{"id", ++id_}, {"call", name}, {"args", args}}.dump()));
    for (;;) {
      json message = receive();
      // value() yields null for a message without an id, which never equals a numeric id.
      if (message.value("id", json()) == json(id_)) return message;
    }
  }
  // Sends `text` as it is and gives the next message.
  json send_text(const std::string& text) {
    ws_.write(net::buffer(text));
    return receive();
  }
  // Blocks until a whole message arrives; json::parse throws if the server sends something that is
  // not JSON.
  json receive() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }
  void close() { ws_.close(websocket::close_code::normal); }

 private:
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  int id_ = 0;
};

// closed_pages is filled by the close callback on the server's side, so it is guarded by
// closed_mutex and announced through closed_signal.
struct GuiServerFixture : ::testing::Test {
  test::TempDir dir;
  test::CapturedLog log;
  std::shared_ptr<GuiOperationTable> table = std::make_shared<GuiOperationTable>();
  std::mutex closed_mutex;
  std::condition_variable closed_signal;
  std::vector<std::string> closed_pages;
  std::unique_ptr<GuiServer> server;

  // config.cfg holds "secret" so a test can check that its text never leaks. escape.txt links out
  // of the gui folder, inside.html links to a file within it, and .hidden is a dot file.
  void SetUp() override {
    fs::create_directories(dir / "gui/sub");
    fs::create_directories(dir / "audio");
    dir.write("gui/index.html", "<html>start</html>");
    dir.write("gui/halvik.js", "let x;");
    dir.write("gui/sub/page.css", "body{}");
    dir.write("gui/.hidden", "no");
    dir.write("config.cfg", "secret");
    dir.write("audio/page.wav", "RIFF");
    fs::create_symlink(dir / "config.cfg", dir / "gui/escape.txt");
    fs::create_symlink(dir / "gui/index.html", dir / "gui/inside.html");
    // get<int>() throws if an argument is not a number, so a badly typed call fails like any other
    // throwing operation.
    table->add("add",
               [](const json& args) -> json { return args[0].get<int>() + args[1].get<int>(); });
    table->add("fails", [](const json&) -> json { throw std::runtime_error("it went wrong"); });
  }

  // Port 0 makes the server pick a free port; `more` can change any option before the server is
  // built. With the default empty password the tests reach pages without credentials.
  void start(std::string password = "", const std::function<void(GuiServerOptions&)>& more = {}) {
    GuiServerOptions options;
    options.gui_dir = dir / "gui";
    options.audio_dir = dir / "audio";
    options.port = 0;
    options.password = std::move(password);
    if (more) more(options);
    server = std::make_unique<GuiServer>(
        options, table, [this](const std::string& page, const GuiServer::OpenPages&) {
          std::lock_guard lock(closed_mutex);
          closed_pages.push_back(page);
          closed_signal.notify_all();
        });
    server->start();
  }
  // Gives the port actually bound, which is only known after start().
  unsigned short port() const { return server->port(); }
};

// The "?v=2" query is ignored when choosing the file, and a link that stays inside the gui folder
// is served like a normal file.
TEST_F(GuiServerFixture, ServesThePagesWithTheirContentTypes) {
  start();
  Reply index = http_get(port(), "/");
  EXPECT_EQ(index.status, 200u);
  EXPECT_EQ(index.body, "<html>start</html>");
  EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(http_get(port(), "/halvik.js").content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(http_get(port(), "/sub/page.css?v=2").content_type, "text/css; charset=utf-8");
  EXPECT_EQ(http_get(port(), "/inside.html").status, 200u) << "a link inside the folder is fine";
  Reply recording = http_get(port(), "/audio/page.wav");
  EXPECT_EQ(recording.status, 200u);
  EXPECT_EQ(recording.content_type, "audio/wav");
}

TEST_F(GuiServerFixture, RecordingsAreServedInPartsForSeeking) {
  dir.write("audio/page.wav", "RIFF0123456789");
  start();
  Reply part = http_get(port(), "/audio/page.wav", {{"Range", "bytes=4-7"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, "0123");
  EXPECT_EQ(part.content_range, "bytes 4-7/14");
  EXPECT_EQ(part.content_type, "audio/wav");

  Reply tail = http_get(port(), "/audio/page.wav", {{"Range", "bytes=-3"}});
  EXPECT_EQ(tail.status, 206u);
  EXPECT_EQ(tail.body, "789");

  Reply past = http_get(port(), "/audio/page.wav", {{"Range", "bytes=14-"}});
  EXPECT_EQ(past.status, 416u);
  EXPECT_EQ(past.content_range, "bytes */14");

  Reply whole = http_get(port(), "/audio/page.wav", {{"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, "RIFF0123456789");
}

// Covers plain and percent-encoded "..", an encoded slash, a NUL byte, a malformed escape, folders
// with and without a slash, a dot file, a link leading out, and a missing file. Every case must
// give 404 and none may carry the secret text.
TEST_F(GuiServerFixture, NothingOutsideItsFoldersAndNoListings) {
  start();
  for (const char* target :
       {"/../config.cfg", "/%2e%2e/config.cfg", "/sub/../../config.cfg", "/escape.txt", "/sub",
        "/sub/", "/.hidden", "/audio/../config.cfg", "/audio/%2e%2e/config.cfg", "/audio/",
        "/missing.html", "/..%2fconfig.cfg", "/%00", "/%zz", "//etc/passwd"}) {
    SCOPED_TRACE(target);
    Reply reply = http_get(port(), target);
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body.find("secret"), std::string::npos);
  }
}

TEST_F(GuiServerFixture, RequestsForAnotherHostAreRefused) {
  start();
  // A DNS-rebinding page reaches the port under its own host name.
  EXPECT_EQ(http_get(port(), "/", {{"Host", "evil.example:" + std::to_string(port())}}).status,
            403u);
  EXPECT_EQ(http_get(port(), "/", {{"Host", "localhost:" + std::to_string(port())}}).status, 200u);
  EXPECT_EQ(http_get(port(), "/", {{"Host", "127.0.0.1:1"}}).status, 403u);
}

// The thrown exception's message becomes the reply's "error", the reply then carries no "result",
// and the failure also goes to the log.
TEST_F(GuiServerFixture, CallsGetTheirResultOrAnError) {
  start();
  Page page(port(), "index.html");
  EXPECT_EQ(page.call("add", {2, 3})["result"], 5);
  json failed = page.call("fails");
  EXPECT_EQ(failed["error"], "it went wrong");
  EXPECT_FALSE(failed.contains("result"));
  EXPECT_EQ(page.call("nothing_like_it")["error"], "no operation called nothing_like_it");
  EXPECT_TRUE(log.text().find("it went wrong") != std::string::npos) << "failures are logged";
}

TEST_F(GuiServerFixture, MessagesThatAreNoCallGetAnErrorAndTheChannelGoesOn) {
  start();
  Page page(port(), "index.html");
  // 60000 levels of brackets, deep enough to overflow the stack if the server walked them
  // recursively.
  const size_t deep = 60000;
  const struct {
    std::string text;
    json reply;
  } cases[] = {
      {"not json", {{"id", nullptr}, {"error", "the message is not JSON"}}},
      {R"({"id": 4, "args": []})", {{"id", 4}, {"error", "the message names no call"}}},
      {R"([1, 2])", {{"id", nullptr}, {"error", "the message names no call"}}},
      // Such an id, copied into the reply and dumped, exhausted the stack.
      {R"({"call": "add", "id": )" + std::string(deep, '[') + std::string(deep, ']') + "}",
       {{"id", nullptr}, {"error", "the message is nested too deeply"}}},
      {std::string(deep, '{'), {{"id", nullptr}, {"error", "the message is nested too deeply"}}},
  };
  // Each bad message gets exactly one error reply with a null id unless a usable id was present;
  // the call afterwards shows the channel stayed open.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(page.send_text(c.text), c.reply);
  }
  EXPECT_EQ(page.call("add", {1, 2})["result"], 3);
}

// Refused origins: a foreign site, no header at all, the literal "null", and the server's own
// address on the next port.
TEST_F(GuiServerFixture, CallsFromAnotherOriginAreRefused) {
  start();
  for (const std::string& origin :
       std::vector<std::string>{"http://evil.example", "none", "null",
                                "http://127.0.0.1:" + std::to_string(port() + 1)}) {
    SCOPED_TRACE(origin);
    try {
      Page page(port(), "index.html", origin);
      ADD_FAILURE() << "the upgrade was accepted";
    } catch (const beast::system_error& e) {
      EXPECT_EQ(e.code(), websocket::error::upgrade_declined);
    }
  }
}

// Each page's first call is answered before the broadcast, so both channels are registered when
// the status line goes out.
TEST_F(GuiServerFixture, StatusLinesReachEveryConnectedPage) {
  start();
  Page first(port(), "index.html");
  Page second(port(), "FFTtest.html");
  // A call answered means the channel is registered.
  first.call("add", {1, 1});
  second.call("add", {1, 1});
  server->write_status_line("Engine 1 page received at 12:00:00 on 01/02/26\n");
  for (Page* page : {&first, &second}) {
    json message = page->receive();
    EXPECT_EQ(message["call"], "write_status_line");
    EXPECT_EQ(message["args"][0], "Engine 1 page received at 12:00:00 on 01/02/26\n");
  }
  auto pages = server->open_pages();
  // Sorted because open_pages gives no order that the test relies on.
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(pages, (std::vector<std::string>{"FFTtest.html", "index.html"}));

  // The close callback runs asynchronously, so the test waits up to 20 s for it and then expects
  // only the closed page.
  second.close();
  std::unique_lock lock(closed_mutex);
  ASSERT_TRUE(closed_signal.wait_for(lock, std::chrono::seconds(20),
                                     [&] { return !closed_pages.empty(); }));
  EXPECT_EQ(closed_pages, std::vector<std::string>{"FFTtest.html"});
}

// A missing or wrong Basic password gives 401, and the WebSocket handshake without the header is
// declined as well.
TEST_F(GuiServerFixture, WithAPasswordEveryRequestNeedsIt) {
  start("s3cret pass");
  EXPECT_EQ(http_get(port(), "/").status, 401u);
  EXPECT_EQ(http_get(port(), "/", {{"Authorization", "Basic " + base64_encode("op:wrong")}}).status,
            401u);
  const std::string good = "Basic " + base64_encode("op:s3cret pass");
  EXPECT_EQ(http_get(port(), "/", {{"Authorization", good}}).status, 200u);
  EXPECT_THROW(Page(port(), "index.html"), beast::system_error);
  Page page(port(), "index.html", "", {{"Authorization", good}});
  EXPECT_EQ(page.call("add", {1, 2})["result"], 3);
}

// A connection from `source` (an address of the loopback network) that sends nothing.
struct IdleConnection {
  net::io_context ioc;
  tcp::socket socket{ioc};
  IdleConnection(unsigned short port, const std::string& source = "127.0.0.1") {
    socket.open(tcp::v4());
    socket.bind({net::ip::make_address(source), 0});
    socket.connect({net::ip::make_address("127.0.0.1"), port});
  }
  // Whether the server closes the connection within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    pollfd poll_fd{socket.native_handle(), POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte;
    return ::recv(socket.native_handle(), &byte, 1, 0) <= 0;
  }
};

TEST_F(GuiServerFixture, ConnectionsOverTheBoundsAreClosedAtOnce) {
  start("", [](GuiServerOptions& o) {
    o.max_connections = 4;
    o.max_connections_per_address = 2;
  });
  std::vector<std::unique_ptr<IdleConnection>> held;
  for (const char* source : {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2"})
    held.push_back(std::make_unique<IdleConnection>(port(), source));
  for (const char* source : {"127.0.0.1", "127.0.0.3"}) {
    SCOPED_TRACE(source);
    IdleConnection extra(port(), source);
    EXPECT_TRUE(extra.closed_within(std::chrono::seconds(10)));
  }
  EXPECT_FALSE(held[0]->closed_within(std::chrono::milliseconds(200)));
  EXPECT_TRUE(log.text().find("GUI connections refused") != std::string::npos) << log.text();

  // A closed connection frees its place.
  held.erase(held.begin());
  // The server sees the close later, so the request is retried up to 100 times, 50 ms apart, about
  // 5 s in all.
  unsigned status = 0;
  for (int attempt = 0; attempt < 100 && (status = http_get_status(port())) != 200; ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(status, 200u);
}

// The two silent connections use up the per-address limit of 2, so the Page below can only connect
// once both have been closed for exceeding request_time.
TEST_F(GuiServerFixture, IdleConnectionsAndSilentPagesAreClosed) {
  start("", [](GuiServerOptions& o) {
    o.max_connections_per_address = 2;
    o.request_time = std::chrono::milliseconds(300);
    o.ping_time = std::chrono::milliseconds(600);
  });
  IdleConnection idle(port());
  IdleConnection half(port());
  const std::string partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  net::write(half.socket, net::buffer(partial));
  EXPECT_TRUE(idle.closed_within(std::chrono::seconds(10)));
  EXPECT_TRUE(half.closed_within(std::chrono::seconds(10)));

  // A page that reads nothing answers no ping.
  Page silent(port(), "index.html");
  EXPECT_EQ(silent.call("add", {1, 2})["result"], 3);
  std::unique_lock lock(closed_mutex);
  ASSERT_TRUE(closed_signal.wait_for(lock, std::chrono::seconds(20),
                                     [&] { return !closed_pages.empty(); }));
  EXPECT_EQ(closed_pages, std::vector<std::string>{"index.html"});
  EXPECT_EQ(http_get_status(port()), 200u) << "the places are free again";
}

// Sums user and system CPU time of the whole process; seconds and microseconds are added
// separately and then combined.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The sanitizers' runtimes need descriptors of their own while the process has
// none (UndefinedBehaviorSanitizer checks that memory is readable through a
// pipe, and reports a sound object as having no type when it gets none), so
// this runs in the plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
// GCC defines the __SANITIZE_ macros; Clang reports sanitizers through __has_feature instead.
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

TEST_F(GuiServerFixture, OutOfDescriptorsTheServerPausesInsteadOfSpinningAndRecovers) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
  start();
  net::io_context ioc;
  tcp::socket client(ioc);
  // The client socket is opened before the limit drops, because it needs a descriptor that could
  // not be created afterwards.
  client.open(tcp::v4());
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit none = before;
  none.rlim_cur = 0;
  // No new descriptor from here on: the connection waits in the backlog and
  // every accept fails with EMFILE.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  // Connecting uses the descriptor already open, so it succeeds while the server cannot accept the
  // connection.
  client.connect({net::ip::make_address("127.0.0.1"), port()});
  const double cpu_before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu_used = cpu_seconds() - cpu_before;
  // The limit is restored right after measuring, before any check, so the rest of the test and the
  // tests after it have descriptors again.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  // A loop accepting again at once keeps a core busy the whole time.
  EXPECT_LT(cpu_used, 0.5);

  // The connection made during the pause is answered on the same socket, showing accepting resumed
  // once descriptors were available.
  http::request<http::empty_body> request{http::verb::get, "/", 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port()));
  http::write(client, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(client, buffer, response);
  EXPECT_EQ(response.result_int(), 200u);
}

// With the fake clock, time moves only when the test advances it, so the lockout's length and
// window can be checked exactly.
TEST_F(GuiServerFixture, FailedLoginsAreLoggedAndLimitedByAddress) {
  test::FakeClock clock;
  start("s3cret pass", [&](GuiServerOptions& o) { o.clock = &clock; });
  const std::string good = "Basic " + base64_encode("op:s3cret pass");
  const std::string wrong = "Basic " + base64_encode("op:guess-1234");
  // The browser's first request, without a password, is no failed login.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(http_get(port(), "/").status, 401u);
  EXPECT_TRUE(log.text().empty()) << log.text();

  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(http_get(port(), "/", {{"Authorization", wrong}}).status, 401u);
  // Five failure lines plus one line announcing the lockout make six.
  EXPECT_EQ(log.lines().size(), 6u) << log.text();
  EXPECT_TRUE(log.has_line("Failed GUI login from 127.0.0.1 at " + display_time(clock.now())))
      << log.text();
  EXPECT_TRUE(
      log.has_line("GUI logins from 127.0.0.1 are refused for 300 s after 5 failed "
                   "within 60 s"))
      << log.text();
  // Refused for a while, the right password too; other addresses are not.
  EXPECT_EQ(http_get(port(), "/", {{"Authorization", good}}).status, 429u);
  EXPECT_EQ(http_get(port(), "/", {{"Authorization", good}}, "127.0.0.2").status, 200u);
  EXPECT_THROW(Page(port(), "index.html", "", {{"Authorization", good}}), beast::system_error);
  // 299 s after the lockout the address is still refused even with a wrong password; 2 s more, 301
  // s in total, and it is let in.
  clock.advance(299);
  EXPECT_EQ(http_get(port(), "/", {{"Authorization", wrong}}).status, 429u);
  clock.advance(2);
  EXPECT_EQ(http_get(port(), "/", {{"Authorization", good}}).status, 200u);

  // Failures spread wider than the window never lock.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(http_get(port(), "/", {{"Authorization", wrong}}).status, 401u);
    clock.advance(15);
  }
  // Neither password nor either encoded header may appear anywhere in the log.
  for (const std::string& secret :
       {std::string("s3cret pass"), std::string("guess-1234"), good, wrong})
    EXPECT_EQ(log.text().find(secret), std::string::npos) << secret;
}

TEST_F(GuiServerFixture, APortInUseIsReportedNotIgnored) {
  start();
  GuiServerOptions options;
  options.gui_dir = dir / "gui";
  options.port = port();
  // Same port as the running server, so start() must throw instead of quietly serving nothing.
  GuiServer second(options, table);
  EXPECT_THROW(second.start(), std::runtime_error);
}

// Listens on a port of the loopback interface until destroyed.
struct Listener {
  int fd = -1;
  // On a bind or listen failure the socket is closed and fd is left at -1, which callers check
  // before relying on it.
  explicit Listener(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(PortProbe, TakenPortsAreSkippedWithOneLineEach) {
  test::CapturedLog log;
  // Three free ports in a row; the first two get taken.
  for (int base = 42000; base < 43000; base += 7) {
    if (loopback_port_in_use(base) || loopback_port_in_use(base + 1) ||
        loopback_port_in_use(base + 2))
      continue;
    Listener a(base), b(base + 1);
    if (a.fd < 0 || b.fd < 0) continue;
    EXPECT_EQ(probe_gui_port(base), base + 2);
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{
            "Desired port was in use, trying port " + std::to_string(base + 1) + " instead",
            "Desired port was in use, trying port " + std::to_string(base + 2) + " instead"}));
    log.clear();
    // Probing a port that is already free returns it unchanged and logs nothing.
    EXPECT_EQ(probe_gui_port(base + 2), base + 2);
    EXPECT_TRUE(log.lines().empty()) << "a free port gives no message";
    return;
  }
  // Reached only when every candidate run had a taken port.
  GTEST_SKIP() << "no three free ports in a row";
}

// With 65535 held there is no higher port to try, so the probe gives up and logs that the GUI is
// not started. 70000 and 0 also give nullopt.
TEST(PortProbe, StopsAtTheHighestPort) {
  test::CapturedLog log;
  Listener last(65535);
  if (last.fd < 0) GTEST_SKIP() << "port 65535 is taken by someone else";
  EXPECT_EQ(probe_gui_port(65535), std::nullopt);
  EXPECT_TRUE(log.has_line("No free GUI port up to 65535; the GUI is not started")) << log.text();
  EXPECT_EQ(probe_gui_port(70000), std::nullopt);
  EXPECT_EQ(probe_gui_port(0), std::nullopt);
}

}  // namespace
}  // namespace halvik
