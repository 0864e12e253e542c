// The station in display mode on a private X server: the tray's setup thread
// starts the GUI server and runs the main loop; SIGTERM still ends it in order.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/station_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "webgui/port_probe.h"

namespace halvik {
namespace {

using namespace test;

TEST(GuiDisplayMode, TheTraysSetupStartsTheGuiAndTheMainLoop) {
  if (!x_server().ready()) GTEST_SKIP() << "no Xvfb";
  TempDir dir;
  int port = 18700 + getpid() % 400;
  while (loopback_port_in_use(port)) ++port;
  dir.write("config.cfg",
            "[Section1]\ntone_offset = 0.0\nmp3_bitrate = 32k\n"
            "input_device_index = 0\noutput_device_index = 0\n"
            "audio_threshold = 1000\nstart_headless = 1\n"
            "gui_remote_access_port = " +
                std::to_string(port) + "\n");
  dir.write("tones.cfg", read_file(std::string(HALVIK_SOURCE_DIR) + "/examples/tones.cfg"));
  StationProcess station(
      dir.path(), {"--audio-file", std::string(HALVIK_SOURCE_DIR) + "/examples/demo-page.wav"},
      {{"DISPLAY", x_server().display()}});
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
}

}  // namespace
}  // namespace halvik
