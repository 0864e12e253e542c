// The whole station listening to real audio: through PortAudio on a private
// PulseAudio server, through --audio-file, and offline with --analyze. The
// three must recognise the same pages and none of the decoys.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "support/pulse_server.h"
#include "support/station_process.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;
using namespace test;

const char* kConfig =
    "[Section1]\n"
    "tone_offset = 0.0\nmp3_bitrate = 32k\ninput_device_index = 0\noutput_device_index = 0\n"
    "audio_threshold = 1000\n";

const char* kTones =
    "[Tone1]\nDescription = Engine 1 Station 5\nAtone = 853.2\nAtonelength = 1\n"
    "Btone = 960\nBtonelength = 3\n\n"
    "[Tone2]\nDescription = Rescue 7\nAtone = 600\nAtonelength = 1\nBtone = 700\n"
    "Btonelength = 1\n\n"
    "[Longtone1]\nDescription = County All Call\nLongtone = 1500\nLongtonelength = 6\n\n"
    "[Tone3]\nDescription = Station 21345\ntype = selcall\nselcall_standard = ZVEI1\n"
    "selcall = 21345\n\n"
    "[Tone4]\nDescription = Rescue keys\ntype = dtmf\ndtmf = 47#\n";

// Decoys first (the A tone of Tone2 alone, Tone2 swapped, Tone2 with a wrong
// B tone, the long tone held too briefly, speech-like sound), then a real page
// of Tone1 and a real long tone; then a call of a wrong digit, the right
// five-tone call and the DTMF keys.
Samples radio_traffic() {
  return concat({silence(1.0),
                 sine(600, 1.2),
                 silence(1.0),
                 sine(700, 1.2),
                 sine(600, 1.2),
                 silence(1.0),
                 sine(600, 1.2),
                 sine(900, 1.2),
                 silence(1.0),
                 sine(1500, 3.0),
                 silence(1.0),
                 voice(3.0),
                 silence(1.0),
                 sine(853.2, 1.1),
                 sine(960, 3.2),
                 silence(1.0),
                 sine(1500, 7.0),
                 silence(1.5),
                 selcall_call(SelcallStandard::zvei1, "21346"),
                 silence(1.0),
                 selcall_call(SelcallStandard::zvei1, "21345"),
                 silence(1.0),
                 dtmf("47#"),
                 silence(2.5)});
}

std::set<std::string> found_descriptions(const std::string& terminal) {
  std::set<std::string> found;
  std::istringstream in(terminal);
  const std::string suffix = " Tone Set Found";
  for (std::string line; std::getline(in, line);)
    if (line.ends_with(suffix)) found.insert(line.substr(0, line.size() - suffix.size()));
  return found;
}

struct StationAudioTest : ::testing::Test {
  TempDir work, pulse_dir, files;
  fs::path wav = files / "traffic.wav";
  const std::set<std::string> expected = {"Engine 1 Station 5", "County All Call", "Station 21345",
                                          "Rescue keys"};

  void SetUp() override {
    work.write("config.cfg", kConfig);
    work.write("tones.cfg", kTones);
    write_wav(wav, radio_traffic());
  }
  bool listening(StationProcess& station) {
    return station.wait_until([&] { return fs::exists(work / "logfiles/heartbeat.log"); });
  }
};

TEST_F(StationAudioTest, SoundCardFileAndOfflineAnalysisRecogniseTheSamePages) {
  PulseServer pulse(pulse_dir.path());
  pulse.start();
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : pulse.env()) env[k] = v;

  // A second working directory for the file-listening station, so the two
  // stations' logs stay apart.
  TempDir file_work;
  file_work.write("config.cfg", kConfig);
  file_work.write("tones.cfg", kTones);

  StationProcess live(work.path(), {}, env);
  ASSERT_TRUE(listening(live)) << live.terminal() << live.errors();
  EXPECT_NE(live.terminal().find("pulse selected as audio input device"), std::string::npos);
  StationProcess from_file(file_work.path(), {"--audio-file", wav.string()});

  pulse.play(wav);  // returns when played, at real-time pace
  ASSERT_TRUE(live.wait_for_terminal("Rescue keys Tone Set Found", std::chrono::seconds(10)))
      << live.terminal();
  ASSERT_TRUE(from_file.wait_for_terminal("Rescue keys Tone Set Found", std::chrono::seconds(20)));
  live.signal(SIGTERM);
  from_file.signal(SIGTERM);
  EXPECT_EQ(live.wait_exit(), 0);
  EXPECT_EQ(from_file.wait_exit(), 0);

  EXPECT_EQ(found_descriptions(live.terminal()), expected);
  EXPECT_EQ(found_descriptions(from_file.terminal()), expected);

  std::string offline;
  ASSERT_EQ(run_station_command(work.path(), {"--analyze", wav.string()}, offline), 0) << offline;
  std::set<std::string> offline_found;
  std::istringstream in(offline);
  for (std::string line; std::getline(in, line);) {
    auto tab = line.rfind('\t');
    if (tab != std::string::npos) offline_found.insert(line.substr(tab + 1));
  }
  EXPECT_EQ(offline_found, expected) << offline;
}

TEST_F(StationAudioTest, WithoutASoundInputTheStationSaysSoAndEnds) {
  // No sound server runs for this client: PortAudio finds no device at all.
  std::map<std::string, std::string> env = {
      {"PULSE_SERVER", "unix:" + (pulse_dir / "nothing-here").string()},
      {"XDG_RUNTIME_DIR", pulse_dir.path().string()}};
  std::string output;
  EXPECT_EQ(run_station_command(work.path(), {}, output, env), 1);
  EXPECT_NE(output.find("No audio input devices found. If using onboard sound card, try plugging "
                        "an audio cable into the input and output.  Halvik will now exit"),
            std::string::npos)
      << output;
}

}  // namespace
}  // namespace halvik
