// A station whose tone sets come only from an encrypted tone file published
// on a web server recognises the page of the demo recording.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/http_test_server.h"
#include "support/station_process.h"
#include "support/temp_dir.h"
#include "tonesource/tone_cipher.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;

const char* kConfig =
    "[Section1]\n"
    "tone_offset = 0.0\nmp3_bitrate = 32k\ninput_device_index = 0\noutput_device_index = 0\n"
    "audio_threshold = 1000\n";

// Runs a station in `work` on the demo recording until it recognised the
// page, ends it, and returns what it wrote to its terminal.
std::string station_terminal_of_the_demo_page(const test::TempDir& work) {
  test::StationProcess station(
      work.path(), {"--audio-file", std::string(HALVIK_SOURCE_DIR) + "/examples/demo-page.wav"});
  EXPECT_TRUE(
      station.wait_for_terminal("Engine 1 Station 5 Tone Set Found", std::chrono::seconds(60)))
      << station.terminal() << station.errors();
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);
  return station.terminal();
}

TEST(RemoteToneFile, StationListensForTheTonesOfAnEncryptedRemoteFile) {
  const std::string tones = test::read_file(fs::path(HALVIK_SOURCE_DIR) / "examples/tones.cfg");
  ASSERT_NE(tones.find("Engine 1 Station 5"), std::string::npos);
  test::HttpTestServer server;
  server.put("county.enc", encipher_tone_file(tones, "k3y!Pass"));

  test::TempDir work;
  work.write("config.cfg", kConfig);
  work.write("tones.cfg", "");  // nothing to listen for locally
  work.write("remote.cfg",
             "[Remote]\nURL = " + server.url("/files/county.enc") + "\nkey = k3y!Pass\n");

  const std::string terminal = station_terminal_of_the_demo_page(work);
  EXPECT_NE(terminal.find("Successfully retrieved remote tone info at "), std::string::npos);
  EXPECT_EQ(terminal.find("Successfully retrieved local tone info"), std::string::npos);
  EXPECT_EQ(terminal.find("k3y!Pass"), std::string::npos);
  // The deciphered file is kept as tones.cfg, its fill line a comment.
  const std::string kept = work.read("tones.cfg");
  EXPECT_EQ(kept.substr(0, tones.size()), tones);
  EXPECT_EQ(kept.substr(tones.size()), std::string(kept.size() - tones.size(), ';'));
  EXPECT_FALSE(fs::exists(work / "temp"));
}

TEST(RemoteToneFile, AMaintenancePageInPlaceOfTheFileLeavesTheStationOnTonesCfg) {
  const std::string tones = test::read_file(fs::path(HALVIK_SOURCE_DIR) / "examples/tones.cfg");
  test::HttpTestServer server;
  server.put("county.cfg",
             "<!DOCTYPE html>\n<html><body><h1>Down for maintenance</h1></body></html>\n");

  test::TempDir work;
  work.write("config.cfg", kConfig);
  work.write("tones.cfg", tones);
  work.write("remote.cfg", "[Remote]\nURL = " + server.url("/files/county.cfg") + "\n");

  const std::string terminal = station_terminal_of_the_demo_page(work);
  EXPECT_NE(terminal.find("The remote tone file does not read as tone sets: "), std::string::npos)
      << terminal;
  EXPECT_NE(terminal.find("Successfully retrieved local tone info at "), std::string::npos);
  EXPECT_EQ(work.read("tones.cfg"), tones);
}

}  // namespace
}  // namespace halvik
