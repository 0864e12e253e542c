#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "webgui/gui_operations.h"

namespace halvik {

// How the GUI server listens and what it serves.
// A page made when it is asked for (the metrics, the status JSON).
struct GeneratedPage {
  std::string body;
  std::string content_type;
};

struct GuiServerOptions {
  // The pages, served read-only at "/".
  std::filesystem::path gui_dir;
  // The recordings, served read-only at "/audio/" (empty: not served).
  std::filesystem::path audio_dir;
  // "127.0.0.1" for the loopback interface only, "0.0.0.0" for all interfaces.
  std::string address = "127.0.0.1";
  unsigned short port = 8080;
  // When not empty, every request must carry it (HTTP Basic authentication,
  // any user name).
  std::string password;
  // Threads that carry the connections; operations run on threads of their own.
  int threads = 2;

  // Bounds that keep the GUI from taking the descriptors and the time the
  // alert path needs, whatever clients do. Connections beyond them are
  // closed as soon as they are accepted.
  int max_connections = 64;
  int max_connections_per_address = 16;
  // Time a connection has to send a whole request (with the password) before
  // it is closed; a kept-alive connection idle for as long is closed too.
  std::chrono::milliseconds request_time = std::chrono::seconds(10);
  // A quiet call channel is pinged; one that answers nothing within this
  // time is closed.
  std::chrono::milliseconds ping_time = std::chrono::seconds(30);
  // Time a response may take to reach the client (a recording to a slow one).
  std::chrono::milliseconds write_time = std::chrono::seconds(60);
  // Pages made on request, by path ("/metrics"): served like the files, with
  // the same access rule, never cached. Called on the server's threads.
  std::map<std::string, std::function<GeneratedPage()>> generated;
  // Failed logins are counted by this clock (see LoginLimiter).
  Clock* clock = &system_clock();
};

// The GUI bridge: an HTTP server for the pages and a WebSocket call channel
// at "/bridge" (the page's name in the query, "/bridge?page=index.html").
// Pages send {"id": n, "call": name, "args": [...]} and get {"id": n,
// "result": value} or {"id": n, "error": text}; the station pushes
// {"call": "write_status_line", "args": [line]} to every page.
//
// Requests are checked before anything else: the Host header must name the
// station itself (a loopback name, the machine's host name or the address the
// connection came in on, with the port), and a WebSocket upgrade must come
// from a page of that same origin, so other web sites (and DNS rebinding)
// cannot drive the station through the operator's browser. With a password,
// an address that keeps failing to give it is refused for a while (429).
class GuiServer {
 public:
  // Called when a page's connection closes, with the page's name and a way to
  // ask for the pages connected at any later moment. Runs on a thread of its own;
  // stop() (and so the destructor) waits for running calls to end.
  using OpenPages = std::function<std::vector<std::string>()>;
  using PageClosed = std::function<void(const std::string& page, const OpenPages& open_pages)>;

  GuiServer(GuiServerOptions options, std::shared_ptr<const GuiOperationTable> operations,
            PageClosed page_closed = {});
  ~GuiServer();
  GuiServer(const GuiServer&) = delete;
  GuiServer& operator=(const GuiServer&) = delete;

  // Binds the port and starts serving without blocking. Throws
  // std::runtime_error naming the address and the reason when it cannot listen.
  void start();
  // Stops serving and waits for the connection threads.
  void stop();

  // The port listened on (useful when the options asked for port 0).
  unsigned short port() const;

  // Sends a status line to every page connected now; never blocks or fails.
  void write_status_line(const std::string& line);

  // The pages connected now, by name.
  std::vector<std::string> open_pages() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvik
