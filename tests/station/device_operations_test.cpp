/*
 * Tests switching audio devices by name and choosing devices at start-up. The fixture loads the
 * example config, runs select_audio_devices on a fixed device list, and opens the detection stream
 * on a fake card, so card.opens starts at 1. update_audio_input_device and
 * update_audio_output_device resolve a name, store the index in the station and in config.cfg,
 * then reopen the stream. select_audio_devices stores its choice in settings and devices, and
 * reports a throwing device query as AudioFailure::device_access.
 */
#include "station/device_operations.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "station/detection_stream.h"
#include "station/station.h"
#include "support/captured_log.h"
#include "support/fake_audio.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

using test::FakeCard;
using test::FakeCardBackend;
using test::FakeClock;

// A station on a fake card with devices 0 "Mic" (in), 1 "Speakers" (out),
// 2 "pulse" (both), running on pulse, with a config.cfg to save into.
struct DeviceOperationsFixture : ::testing::Test {
  test::TempDir dir;
  FakeClock clock;
  Station station{dir.path(), clock};
  FakeCard card{clock};
  test::CapturedLog log;

  void SetUp() override {
    std::filesystem::copy_file(std::filesystem::path(HALVIK_SOURCE_DIR) / "examples/config.cfg",
                               dir / "config.cfg");
    // The settings come from the copied file, so the saves in the tests write back into it.
    station.settings.replace(read_config(dir / "config.cfg").config);
    ASSERT_EQ(
        select_audio_devices(
            station,
            [] {
              // Indices follow list order: Mic 0 (input only), Speakers 1 (output only), pulse 2
              // (both).
              return std::vector<DeviceInfo>{{"Mic", 2, 0}, {"Speakers", 0, 2}, {"pulse", 2, 2}};
            }),
        AudioFailure::none);
    station.audio = std::make_unique<FakeCardBackend>(card);
    // The first open: card.opens is 1 from here on.
    ASSERT_TRUE(start_audio_stream(station));
  }
};

TEST_F(DeviceOperationsFixture, ANamedDeviceIsTakenSavedAndTheStreamReopened) {
  ASSERT_TRUE(update_audio_input_device(station, "Mic"));
  EXPECT_EQ(station.devices.input_device, 0);
  EXPECT_EQ(station.settings.get()->input_device_index, 0);
  EXPECT_EQ(read_config(dir / "config.cfg").config.input_device_index, 0);
  // 2: the start-up open plus the reopen after the change.
  EXPECT_EQ(card.opens, 2);

  ASSERT_TRUE(update_audio_output_device(station, "Speakers"));
  EXPECT_EQ(station.devices.output_device, 1);
  EXPECT_EQ(read_config(dir / "config.cfg").config.output_device_index, 1);
  EXPECT_EQ(station.devices.input_device, 0);  // the input stays
  EXPECT_EQ(card.opens, 3);
}

TEST_F(DeviceOperationsFixture, AnUnknownNameKeepsTheDeviceButStillSavesAndReopens) {
  ASSERT_EQ(read_config(dir / "config.cfg").config.input_device_index, 0);  // not saved yet
  // "Speakers" has no input side.
  ASSERT_TRUE(update_audio_input_device(station, "Speakers"));
  // Speakers has no input side, so the input stays at 2, pulse from the selection; that index is
  // still saved and the stream reopened.
  EXPECT_EQ(station.devices.input_device, 2);
  EXPECT_EQ(read_config(dir / "config.cfg").config.input_device_index, 2);
  EXPECT_EQ(card.opens, 2);
}

TEST_F(DeviceOperationsFixture, AFailedSaveIsLoggedAndTheStreamReopensAllTheSame) {
  std::filesystem::remove(dir / "config.cfg");
  // A directory at the config path makes the save fail; the device still changes, and the failure
  // is logged under the function's name.
  std::filesystem::create_directory(dir / "config.cfg");  // cannot be written, even by root
  ASSERT_TRUE(update_audio_input_device(station, "Mic"));
  EXPECT_EQ(station.devices.input_device, 0);
  EXPECT_EQ(log.count("in update_audio_input_device"), 1u);
  EXPECT_EQ(card.opens, 2);
}

TEST_F(DeviceOperationsFixture, AStreamThatCannotBeReopenedIsReported) {
  card.gone = true;
  // The reopen fails, so the call returns false and the station is left without a detection
  // stream.
  EXPECT_FALSE(update_audio_output_device(station, "pulse"));
  EXPECT_EQ(station.detection_stream, nullptr);
  EXPECT_EQ(log.count("in start_audio_stream"), 1u);
}

// The device lists of the start-up selection: each device with its channels in and out.
DeviceInfo out(std::string name) {
  // No input channels and two output channels.
  return {std::move(name), 0, 2};
}
DeviceInfo both(std::string name) {
  return {std::move(name), 32, 32};
}

TEST(DeviceSelection, StationStoresTheChoiceInSettingsAndDevices) {
  test::TempDir dir;
  Station station(dir.path());
  station.settings.update([](Config& c) {
    // Neither asked-for index survives: input 4 is past the list, and output 0 (HDMI) is replaced
    // too; both end at 2, the pulse entry.
    c.input_device_index = 4;
    c.output_device_index = 0;
  });
  test::CapturedLog log;
  EXPECT_EQ(
      select_audio_devices(station,
                           [] {
                             return std::vector<DeviceInfo>{out("HDMI"), both("hw"), both("pulse")};
                           }),
      AudioFailure::none);
  EXPECT_EQ(station.settings.get()->input_device_index, 2);
  EXPECT_EQ(station.settings.get()->output_device_index, 2);
  EXPECT_EQ(station.devices.input_device, 2);
  // The output list keeps every name, HDMI included.
  EXPECT_EQ(station.devices.output_devices, (std::vector<std::string>{"HDMI", "hw", "pulse"}));
}

TEST(DeviceSelection, AFailingDeviceQueryIsLoggedAndReportedAsAccessTrouble) {
  test::TempDir dir;
  Station station(dir.path());
  test::CapturedLog log;
  EXPECT_EQ(select_audio_devices(station,
                                 []() -> std::vector<DeviceInfo> {
                                   throw AudioError("cannot start the audio library: boom");
                                 }),
            AudioFailure::device_access);
  // The query's exception is logged with a Traceback line and its message.
  EXPECT_NE(log.text().find("Traceback"), std::string::npos);
  EXPECT_NE(log.text().find("cannot start the audio library: boom"), std::string::npos);
}

}  // namespace
}  // namespace halvik
