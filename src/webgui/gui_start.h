#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "webgui/gui_operations.h"
#include "webgui/gui_server.h"

namespace halvik {

struct Config;
struct Station;

// The folder of pages that ships with the program: the installation setting
// GUI_DIR (environment HALVIK_GUI_DIR), else "gui" beside the executable,
// else "../share/halvik/gui" from it. Empty when none exists.
std::filesystem::path find_gui_dir();

// Where the GUI listens and which password it asks for. All interfaces only
// with `allow_remote_access` 1 and a password set (installation setting
// GUI_PASSWORD); without one the GUI stays on the loopback interface and a
// line says why. A password that is set is asked for on every interface.
struct GuiListening {
  std::string address;
  std::string password;
};
GuiListening choose_gui_listening(const Config& config);

// `window_closed`: prints that a page went, waits 2 s through the station's
// clock, then prints the pages still connected.
void window_closed(Station& station, const std::string& page,
                   const GuiServer::OpenPages& open_pages);

// Starts the GUI server for `station` on the GUI port in memory, serving
// `gui_dir` and the recordings, and routes status lines to its pages. On
// failure prints why and returns nullptr: the station runs on without GUI.
std::unique_ptr<GuiServer> start_gui_server(Station& station,
                                            std::shared_ptr<const GuiOperationTable> operations,
                                            const std::filesystem::path& gui_dir);

// The address an operator opens: http://127.0.0.1:PORT/index.html.
std::string gui_start_page_url(long long port);

}  // namespace halvik
