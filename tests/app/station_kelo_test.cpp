// A station with a Kelo key takes its tone sets and reload interval from the
// service, at start-up and again from the main loop.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/kelo_test_server.h"
#include "support/station_process.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Played to the station through --audio-file in place of a sound device, so the station runs
// without audio hardware.
const std::string kDemo = std::string(HALVIK_SOURCE_DIR) + "/examples/demo-page.wav";

TEST(StationKelo, TonesComeFromKeloAtStartUpAndAtEachUpdateInterval) {
  test::TempDir dir;
  // The configured kelo_api_key is what makes the station ask the service at all; the test later
  // checks that it never reaches the terminal.
  dir.write("config.cfg",
            "[Section1]\n"
            "kelo_api_key = StationKey-1234\n"
            "tone_offset = 0.0\n"
            "mp3_bitrate = 32k\n"
            "input_device_index = 0\n"
            "output_device_index = 0\n"
            "audio_threshold = 1000\n");
  // Starts empty, so a [Tone1] section found in it later can only have come from the service.
  dir.write("tones.cfg", "");
  test::KeloTestServer kelo;
  // The service answers in seconds and the station stores minutes: 3 / 60 = 0.05, the value
  // expected later in config.cfg.
  kelo.set_polling_seconds(3);  // the next update 0.05 minutes after start-up
  // One "ab tone" group with atone 1000 and btone 1500; its atone is expected back as the first
  // tone section of tones.cfg.
  kelo.set_groups(json::array({{{"_id", "g1"},
                                {"subscriberId", "s1"},
                                {"name", "Engine 1"},
                                {"type", "ab tone"},
                                {"tone_tolerance", 0.02},
                                {"gaplength", 0},
                                {"ignore_after", 0},
                                {"record_delay", 0},
                                {"record_seconds", 5},
                                {"release_time", 1},
                                {"playback_during_record", 0},
                                {"post_email_command", ""},
                                {"alert_command", ""},
                                {"atone", 1000},
                                {"btone", 1500},
                                {"atonelength", 1},
                                {"btonelength", 3},
                                {"longtone", nullptr},
                                {"longtonelength", nullptr},
                                {"createDate", ""}}}));

  auto environment = kelo.station_environment();
  environment["HALVIK_KELO_TEST_URL"] = "https://test-endpoint.invalid/hvk";
  test::StationProcess station(dir.path(), {"--audio-file", kDemo}, environment);
  // The first update happens at start-up, before the main loop, so this log line comes before any
  // timed update.
  ASSERT_TRUE(station.wait_for_terminal("succesfully updated tone info from Kelo"))
      << station.terminal() << station.errors();
  EXPECT_NE(dir.read("tones.cfg").find("[Tone1]\natone = 1000\n"), std::string::npos);
  // Two requests mean the start-up fetch plus one update driven by the 3-second interval.
  ASSERT_TRUE(station.wait_until([&] { return kelo.requests().size() >= 2; }))
      << station.terminal();
  // The polling interval from the service is written back into config.cfg as update_interval.
  EXPECT_NE(dir.read("config.cfg").find("update_interval = 0.05\n"), std::string::npos);
  // Neither the station's own key nor the service key may be printed to the terminal.
  EXPECT_EQ(station.terminal().find("StationKey-1234"), std::string::npos);
  EXPECT_EQ(station.terminal().find(test::kTestKeloServiceKey), std::string::npos);

  // SIGTERM is expected to end the station cleanly, with exit status 0.
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);
}

}  // namespace
}  // namespace halvik
