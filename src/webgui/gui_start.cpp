/*
 * Builds and starts the station's GUI server. It finds the page folder, chooses the listening
 * address and password from the config and installation settings, and adds generated pages for
 * metrics and status. It also hooks the station's status lines to the connected pages. Any failure
 * is printed and yields nullptr, so the station carries on without a GUI.
 */
#include "webgui/gui_start.h"

#include <unistd.h>

#include <system_error>

#include "base/clock.h"
#include "base/config.h"
#include "base/installation.h"
#include "base/logger.h"
#include "base/shipped_files.h"
#include "station/station.h"
#include "webgui/station_status.h"

namespace halvik {

namespace fs = std::filesystem;

fs::path find_gui_dir() {
  std::error_code ec;
  const std::string configured = installation_setting("GUI_DIR");
  // A configured GUI_DIR wins outright: if it is not a directory the result is empty, with no
  // fallback to the shipped folder. The error_code keeps these checks from throwing.
  if (!configured.empty()) return fs::is_directory(configured, ec) ? fs::path(configured) : "";
  const fs::path shipped = shipped_folder("gui");
  // The shipped folder counts only if it holds an index.html file.
  if (fs::is_regular_file(shipped / "index.html", ec)) return fs::weakly_canonical(shipped);
  return "";
}

GuiListening choose_gui_listening(const Config& config) {
  GuiListening listening{"127.0.0.1", installation_setting("GUI_PASSWORD")};
  // Only the exact value 1 opens all interfaces, and only when a password exists; the password is
  // still used on the loopback interface.
  if (config.allow_remote_access == 1) {
    if (listening.password.empty())
      print(
          "allow_remote_access is 1 but no GUI password is set (HALVIK_GUI_PASSWORD): the GUI "
          "listens on the loopback interface only");
    else
      listening.address = "0.0.0.0";
  }
  return listening;
}

void window_closed(Station& station, const std::string& page,
                   const GuiServer::OpenPages& open_pages) {
  (void)page;
  print("window closed or reloaded,checking for exit criteria in 2 seconds");
  // This waits on the thread GuiServer gives the close callback, and through the station clock, so
  // a test clock can drive it.
  wait_sec(station.clock, 2);
  std::string list = "open pages: [";
  bool first = true;
  for (const auto& open : open_pages()) {
    if (!first) list += ", ";
    list += open;
    first = false;
  }
  print(list + "]");
}

std::string gui_start_page_url(long long port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/index.html";
}

std::unique_ptr<GuiServer> start_gui_server(Station& station,
                                            std::shared_ptr<const GuiOperationTable> operations,
                                            const fs::path& gui_dir) {
  if (gui_dir.empty()) {
    print("The GUI pages were not found (set HALVIK_GUI_DIR); the GUI is not started");
    return nullptr;
  }
  const auto config = station.settings.get();
  const GuiListening listening = choose_gui_listening(*config);
  GuiServerOptions options;
  options.gui_dir = gui_dir;
  options.audio_dir = station.path("audio");
  options.address = listening.address;
  options.port = static_cast<unsigned short>(config->gui_remote_access_port);
  options.password = listening.password;
  options.clock = &station.clock;
  // For a Prometheus server and for scripts, under the GUI's access rule.
  Station* watched = &station;
  // These lambdas keep a raw Station pointer, so the station must outlive the server.
  options.generated["/metrics"] = [watched] {
    return GeneratedPage{watched->metrics.scrape(*watched),
                         "text/plain; version=0.0.4; charset=utf-8"};
  };
  options.generated["/status.json"] = [watched] {
    return GeneratedPage{station_status_json(*watched, watched->metrics.version()),
                         "application/json"};
  };

  Station* s = &station;
  auto server = std::make_unique<GuiServer>(
      options, std::move(operations),
      [s](const std::string& page, const GuiServer::OpenPages& open_pages) {
        window_closed(*s, page, open_pages);
      });
  try {
    server->start();
  } catch (const std::exception& e) {
    print(std::string(e.what()) + "; the station runs on without GUI");
    // Returning here destroys the server that failed to start.
    return nullptr;
  }
  GuiServer* raw = server.get();
  // The hook keeps a raw pointer, so the returned server must stay alive while the station can
  // still emit status lines.
  station.set_status_line_hook([raw](const std::string& line) { raw->write_status_line(line); });
  // The printed URL always names loopback, which also works when listening on 0.0.0.0.
  print("GUI running at " + gui_start_page_url(server->port()) +
        (options.address == "0.0.0.0" ? " (and on every interface)" : ""));
  return server;
}

}  // namespace halvik
