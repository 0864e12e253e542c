// The station in display mode on a private X server: the tray's setup thread
// starts the GUI server and runs the main loop; SIGTERM still ends it in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "support/station_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "webgui/port_probe.h"

namespace halvik {
namespace {

using namespace test;

class GuiDisplayMode : public ::testing::Test {
 protected:
  TempDir dir;
  int port = 18700 + getpid() % 400;

  // A working directory whose GUI runs on a free port; `start_headless` 1
  // serves the GUI without a window, 0 opens it in an app window.
  void write_settings(int start_headless) {
    while (loopback_port_in_use(port)) ++port;
    dir.write("config.cfg",
              "[Section1]\ntone_offset = 0.0\nmp3_bitrate = 32k\n"
              "input_device_index = 0\noutput_device_index = 0\n"
              "audio_threshold = 1000\nstart_headless = " +
                  std::to_string(start_headless) +
                  "\ngui_remote_access_port = " + std::to_string(port) + "\n");
    dir.write("tones.cfg", read_file(std::string(HALVIK_SOURCE_DIR) + "/examples/tones.cfg"));
  }
  StationProcess start(std::map<std::string, std::string> env = {}) {
    env["DISPLAY"] = x_server().display();
    return StationProcess(
        dir.path(), {"--audio-file", std::string(HALVIK_SOURCE_DIR) + "/examples/demo-page.wav"},
        env);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/index.html"; }
};

TEST_F(GuiDisplayMode, TheTraysSetupStartsTheGuiAndTheMainLoop) {
  if (!x_server().ready()) GTEST_SKIP() << "no Xvfb";
  write_settings(1);
  // An operator's own tray image, and the temporary and runtime folders of
  // this start, to see what it leaves there.
  std::filesystem::copy_file(std::string(HALVIK_SOURCE_DIR) + "/gui/halvik-tray.png",
                             dir / "Halvik.ico");
  TempDir scratch;
  StationProcess station =
      start({{"TMPDIR", scratch.path().string()}, {"XDG_RUNTIME_DIR", scratch.path().string()}});
  ASSERT_TRUE(station.wait_for_terminal("GUI running at http://127.0.0.1:" + std::to_string(port)))
      << station.terminal() << station.errors();
  // The main loop runs on the setup thread: the heartbeat is written.
  EXPECT_TRUE(
      station.wait_until([&] { return std::filesystem::exists(dir / "logfiles/heartbeat.log"); }));
  EXPECT_TRUE(loopback_port_in_use(port));
  EXPECT_TRUE(station.wait_for_terminal("Engine 1 Station 5 Tone Set Found"))
      << "detection goes on in display mode";
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);
  // The tray takes its image as it is shipped: no converted copy is left behind.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch.path()))
    EXPECT_NE(entry.path().extension(), ".png") << entry.path();
}

TEST_F(GuiDisplayMode, TheWindowOpensInTheBrowsersAppModeExceptForRoot) {
  if (!x_server().ready()) GTEST_SKIP() << "no Xvfb";
  write_settings(0);
  // A browser that notes how it was started and ends.
  std::filesystem::create_directories(dir / "bin");
  dir.write("bin/chromium",
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir / "browser-args").string() + "\"\n");
  ::chmod((dir / "bin/chromium").c_str(), 0755);
  StationProcess station =
      start({{"PATH", (dir / "bin").string() + ":" + std::string(std::getenv("PATH"))}});
  ASSERT_TRUE(station.wait_for_terminal("GUI running at"))
      << station.terminal() << station.errors();

  if (::geteuid() == 0) {
    EXPECT_TRUE(
        station.wait_for_terminal("The GUI window is not opened for root (Chromium does "
                                  "not run as root); open " +
                                  url() + " in a browser"))
        << station.terminal();
    EXPECT_FALSE(std::filesystem::exists(dir / "browser-args"));
  } else {
    ASSERT_TRUE(station.wait_until([&] { return std::filesystem::exists(dir / "browser-args"); }))
        << station.terminal();
    EXPECT_TRUE(station.wait_until([&] {
      return read_file(dir / "browser-args") == "--app=" + url() + "\n";
    })) << read_file(dir / "browser-args");
  }
  EXPECT_EQ(station.terminal().find("No Chrome or Chromium browser"), std::string::npos);
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);
}

}  // namespace
}  // namespace halvik
