#include "app/shutdown.h"

#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "support/fake_audio.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

constexpr const char* kConfig =
    "[Section1]\n"
    "tone_offset = 0.0\n"
    "mp3_bitrate = 32k\n"
    "input_device_index = 1\n"
    "output_device_index = 2\n"
    "audio_threshold = 5\n";

TEST(Shutdown, SavesTheSettingsUnlessConfigCfgWasEditedMeanwhile) {
  test::TempDir dir;
  test::CapturedLog log;
  Station station(dir.path());
  dir.write("config.cfg", kConfig);
  station.settings.replace(station.config_file.read().config);
  station.settings.update([](Config& c) { c.audio_threshold = Number(9LL); });

  // `systemctl restart` after a hand edit: the edit survives the exit.
  const std::string edited = std::string(kConfig) + "keep_wav = 1\n";
  dir.write("config.cfg", edited);
  shutdown_station(station);
  EXPECT_EQ(dir.read("config.cfg"), edited);

  // Unedited, the settings held are saved.
  station.settings.replace(station.config_file.read().config);
  station.settings.update([](Config& c) { c.audio_threshold = Number(9LL); });
  shutdown_station(station);
  EXPECT_NE(dir.read("config.cfg").find("audio_threshold = 9\n"), std::string::npos);
}

TEST(Shutdown, RunningAlertsFinishAfterDetectionEndedAndBeforeTheSoundGoes) {
  test::TempDir dir;
  test::CapturedLog log;
  test::FakeClock clock;
  test::FakeCard card{clock};
  Station station(dir.path(), clock);
  station.audio = std::make_unique<test::FakeCardBackend>(card);
  station.detection_stream = station.audio->open_input(1);
  // This is where the alerts finish: no page may start one meanwhile, and
  // their recordings still need the sound.
  bool detecting = true, sound = false;
  shutdown_station(station, [&] {
    detecting = station.detection_stream != nullptr;
    sound = station.audio != nullptr;
  });
  EXPECT_FALSE(detecting);
  EXPECT_TRUE(sound);
  EXPECT_EQ(station.audio, nullptr);
}

}  // namespace
}  // namespace halvik
