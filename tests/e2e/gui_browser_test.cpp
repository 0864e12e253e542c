// The web GUI in a real browser: Debian's chromium, driven by Playwright
// (tests/e2e/browser), against the station started with --gui and an audio
// file holding a page, and against one of several receivers. The browser side is
// tests/e2e/browser/gui_browser_test.mjs; this side prepares the working directory, the mail server
// and the station, and checks what the pages changed on disk.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "base/settings_file.h"
#include "support/browser_script.h"
#include "support/smtp_test_server.h"
#include "support/station_process.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"
#include "webgui/port_probe.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;
using namespace test;

const char* kTones =
    "[Tone1]\nDescription = Engine 1 Station 5\nAtone = 853.2\nAtonelength = 1\n"
    "Btone = 960\nBtonelength = 3\n\n"
    "[Longtone1]\nDescription = County All Call\nLongtone = 1500\nLongtonelength = 6\n";

// A free port for the GUI, away from the default one.
int free_gui_port() {
  for (int port = 18200 + (getpid() % 500) * 3; port < 30000; port += 7)
    if (!loopback_port_in_use(port)) return port;
  return 0;
}

TEST(GuiInBrowser, AnOperatorRunsTheStationFromTheBrowser) {
  if (const std::string problem = browser_problem(); !problem.empty()) GTEST_SKIP() << problem;

  TempDir dir;
  SmtpTestServer smtp({});
  const int port = free_gui_port();
  ASSERT_NE(port, 0);
  dir.write("config.cfg",
            "[Section1]\n"
            "tone_offset = 0.0\nmp3_bitrate = 32k\ninput_device_index = 0\n"
            "output_device_index = 0\naudio_threshold = 1000\n"
            "email_server = 127.0.0.1\nemail_port = " +
                std::to_string(smtp.port()) +
                "\nemail_security = none\nemail_authentication = 0\n"
                "email_user = station@example.org\n"
                "gui_remote_access_port = " +
                std::to_string(port) + "\n");
  dir.write("tones.cfg", kTones);
  // Quiet while the browser comes up, then a page of Tone1 and its message;
  // later a page of the tone set the test adds in the tone editor.
  write_wav(dir / "page.wav",
            concat({silence(8.0), sine(853.2, 1.1), sine(960, 3.2), voice(8.0), silence(25.0),
                    sine(600, 1.1), sine(700, 1.1), silence(3.0)}));
  // A recording as an alert would leave it, for the recordings page.
  fs::create_directories(dir / "audio");
  write_wav(dir / "audio/Engine_1_Station_5_2026-01-02_12_00_00.wav", voice(2.0));

  // The log of an earlier day, for the log page.
  fs::create_directories(dir / "logfiles");
  dir.write("logfiles/log_2026-01-01_08_00_00_000000.txt", "a line of New Year's Day\n");

  StationProcess station(dir.path(), {"--gui", "--audio-file", (dir / "page.wav").string()});
  ASSERT_TRUE(station.wait_for_terminal("GUI running at"))
      << station.terminal() << station.errors();

  const auto [status, report] = run_browser_script(
      "gui_browser_test.mjs", {{"HALVIK_GUI_URL", "http://127.0.0.1:" + std::to_string(port)},
                               {"HALVIK_STATION_PID", std::to_string(station.pid())},
                               {"HALVIK_WORKDIR", dir.path().string()}});
  EXPECT_EQ(status, 0) << report << "\n--- station:\n" << station.terminal();

  // What the pages changed reached config.cfg.
  SettingsFile saved = SettingsFile::parse(dir.read("config.cfg"));
  EXPECT_EQ(saved.get("Section1", "instance_id"), "Engine Test") << report;
  EXPECT_EQ(saved.get("Section1", "audio_threshold"), "1001") << report;
  // The e-mail sent from adminMessage.html reached the mail server.
  ASSERT_FALSE(smtp.messages().empty()) << report;
  EXPECT_EQ(smtp.messages().front()["rcpt_tos"], nlohmann::json::array({"chief@example.org"}));

  // The page's connection closing is noticed, and the station goes on.
  EXPECT_TRUE(station.wait_for_terminal("window closed or reloaded"));
  EXPECT_TRUE(station.running());
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);
  for (const char* page :
       {"index", "index-history", "index-unreachable", "FFTtest", "editConfig", "editTones",
        "listAudio", "showLog", "showLog-earlier", "adminMessage", "StateCountyTest", "crossSite"})
    EXPECT_TRUE(fs::exists(browser_output_dir() / (std::string(page) + ".png"))) << page;
}

// A station of several receivers (receivers.cfg): the left and right of one
// stereo recording, each holding a steady tone of its own, and a raw stream
// on a standard input that has ended (a lost input).
TEST(GuiInBrowser, TheStationPageShowsEachReceiverAndThePlotOffersThem) {
  if (const std::string problem = browser_problem(); !problem.empty()) GTEST_SKIP() << problem;

  TempDir dir;
  const int port = free_gui_port();
  ASSERT_NE(port, 0);
  dir.write("config.cfg",
            "[Section1]\n"
            "tone_offset = 0.0\nmp3_bitrate = 32k\ninput_device_index = 0\n"
            "output_device_index = 0\naudio_threshold = 1000\n"
            "gui_remote_access_port = " +
                std::to_string(port) + "\n");
  dir.write("tones.cfg", kTones);
  write_wav(dir / "radio.wav",
            stereo(concat({silence(2.0), sine(853.2, 240.0)}),
                   concat({silence(2.0), sine(1200, 240.0, 6000)})),
            2);
  dir.write("receivers.cfg",
            "[Receiver1]\nname = County\ninput = file:radio.wav\nchannel = left\n\n"
            "[Receiver2]\nname = Mutual aid\ninput = file:radio.wav\nchannel = right\n"
            "audio_threshold = 3000\n\n"
            "[Receiver3]\nname = Dongle\ninput = stdin:11025\n");

  StationProcess station(dir.path(), {"--gui"});
  ASSERT_TRUE(station.wait_for_terminal("GUI running at"))
      << station.terminal() << station.errors();

  const auto [status, report] = run_browser_script(
      "gui_browser_test.mjs", {{"HALVIK_GUI_URL", "http://127.0.0.1:" + std::to_string(port)},
                               {"HALVIK_WORKDIR", dir.path().string()},
                               {"HALVIK_RECEIVERS", "1"}});
  EXPECT_EQ(status, 0) << report << "\n--- station:\n" << station.terminal();
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);
  for (const char* page : {"receivers-index", "receivers-FFTtest"})
    EXPECT_TRUE(fs::exists(browser_output_dir() / (std::string(page) + ".png"))) << page;
}

}  // namespace
}  // namespace halvik
