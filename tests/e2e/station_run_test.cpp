// The station binary run as an operator runs it, in a fresh working directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "base/settings_file.h"
#include "support/station_process.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;
using test::StationProcess;
using test::TempDir;

// Built from the HALVIK_SOURCE_DIR definition given at compile time, so every test can feed the
// same recording with --audio-file and needs no sound card.
const std::string kDemo = std::string(HALVIK_SOURCE_DIR) + "/examples/demo-page.wav";

// Each part here is checked after a save: the DEFAULT email_port, a hand-written comment line, the
// required Section1 keys, keep_wav, a key the station does not manage, and a second section it
// must leave alone.
const char* kMinimalConfig =
    "[DEFAULT]\n"
    "email_port = 25\n"
    "\n"
    "# written by hand\n"
    "[Section1]\n"
    "tone_offset = 0.0\n"
    "mp3_bitrate = 32k\n"
    "input_device_index = 0\n"
    "output_device_index = 0\n"
    "audio_threshold = 1000\n"
    "keep_wav = 1\n"
    "my_own_note = kept\n"
    "\n"
    "[Other]\n"
    "x = 1\n";

// Returns the first file in logfiles whose name starts with "log_", in directory order, or "" if
// there is none; directory_iterator throws if logfiles does not exist, so call it only once the
// station has started.
std::string only_log_file(const TempDir& dir) {
  for (const auto& e : fs::directory_iterator(dir / "logfiles"))
    if (e.path().filename().string().starts_with("log_")) return test::read_file(e.path());
  return "";
}

TEST(StationRun, StartsListensAndSavesItsSettingsOnSigterm) {
  TempDir dir;
  dir.write("config.cfg", kMinimalConfig);
  dir.write("tones.cfg", "");
  StationProcess station(dir.path(), {"--audio-file", kDemo});
  // The heartbeat file appearing is the sign that the station has started listening; until then
  // the terminal and the log may still be incomplete.
  ASSERT_TRUE(station.wait_until([&] { return fs::exists(dir / "logfiles/heartbeat.log"); }))
      << station.terminal() << station.errors();

  const std::string terminal = station.terminal();
  EXPECT_TRUE(terminal.starts_with("STARTING IMPORTS\nDONE IMPORTING\n")) << terminal;
  const std::string log = only_log_file(dir);
  EXPECT_TRUE(log.starts_with("Version: halvik\n")) << log;
  // The import lines are printed before the log file is opened, so they reach the terminal but not
  // the log, which instead opens with the version line.
  EXPECT_EQ(log.find("IMPORTING"), std::string::npos) << "the first lines reach the terminal only";
  // The heartbeat holds exactly ten digits, a dot and at least one more digit, with nothing else
  // in the file.
  EXPECT_TRUE(std::regex_match(dir.read("logfiles/heartbeat.log"), std::regex(R"(\d{10}\.\d+)")));

  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);

  SettingsFile saved = SettingsFile::parse(dir.read("config.cfg"));
  const auto& keys = saved.entries("Section1");
  // SIGTERM makes the station rewrite config.cfg, so Section1 should have 31 entries: the 29 keys
  // the station manages plus keep_wav and my_own_note, which it keeps as given.
  EXPECT_EQ(keys.size(), 29u + 2u) << "29 managed keys, keep_wav and the user's own key";
  EXPECT_EQ(saved.get("Section1", "keep_wav"), "1");
  EXPECT_EQ(saved.get("Section1", "my_own_note"), "kept");
  // A value inherited from DEFAULT is written into Section1 as well, while DEFAULT itself keeps
  // its one key.
  EXPECT_EQ(saved.get("Section1", "email_port"), "25") << "the DEFAULT value is stored too";
  EXPECT_EQ(saved.get("Section1", "email_security"), "none");
  EXPECT_EQ(saved.get("Other", "x"), "1");
  EXPECT_EQ(saved.defaults().size(), 1u);
  // Comments from the hand-written file are not carried over into the rewritten one.
  EXPECT_EQ(dir.read("config.cfg").find("# written by hand"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((dir / "config.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "config.cfg holds passwords: owner only";
}

// An audio folder that exists but takes no files (here a link to /sys,
// which not even root can write; a read-only mount or a full disk are alike)
// is reported when the station starts, not first when a page is recorded.
TEST(StationRun, AnAudioFolderItCannotWriteIsReportedAtStart) {
  TempDir dir;
  dir.write("config.cfg", kMinimalConfig);
  dir.write("tones.cfg", "");
  // The audio folder exists, but it resolves to /sys, where no file can be created.
  fs::create_directory_symlink("/sys", dir / "audio");
  StationProcess station(dir.path(), {"--audio-file", kDemo});
  ASSERT_TRUE(station.wait_until([&] { return fs::exists(dir / "logfiles/heartbeat.log"); }))
      << station.terminal() << station.errors();
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);
  // fs::canonical resolves any symbolic links in the temporary path, so the expected text uses the
  // resolved folder name.
  const std::string line =
      "the folder audio in " + fs::canonical(dir.path()).string() + " cannot be written (";
  EXPECT_NE(station.terminal().find(line), std::string::npos) << station.terminal();
  EXPECT_NE(only_log_file(dir).find(line), std::string::npos);
}

TEST(StationRun, StopsWithOneClearLineWhenARequiredSettingIsMissing) {
  TempDir dir;
  // Only mp3_bitrate is given and there is no tones.cfg; the station must exit with 1 and name
  // both the missing tone_offset and config.cfg.
  dir.write("config.cfg", "[Section1]\nmp3_bitrate = 32k\n");
  std::string output;
  EXPECT_EQ(test::run_station_command(dir.path(), {"--audio-file", kDemo}, output), 1);
  EXPECT_NE(output.find("tone_offset"), std::string::npos) << output;
  EXPECT_NE(output.find("config.cfg"), std::string::npos) << output;
}

TEST(StationRun, StartsWithoutFfmpeg) {
  TempDir dir, empty_path;
  dir.write("config.cfg", kMinimalConfig);
  dir.write("tones.cfg", "");
  // PATH is replaced by an empty folder, so no ffmpeg can be found; the station warns and then
  // starts listening anyway.
  StationProcess station(dir.path(), {"--audio-file", kDemo}, {{"PATH", empty_path.path()}});
  ASSERT_TRUE(station.wait_for_terminal("FFMPEG NOT FOUND")) << station.terminal();
  ASSERT_TRUE(station.wait_until([&] { return fs::exists(dir / "logfiles/heartbeat.log"); }));
  // SIGINT is expected to end the station cleanly too, with exit code 0 just as for SIGTERM.
  station.signal(SIGINT);
  EXPECT_EQ(station.wait_exit(), 0);
}

// PortAudio probes ALSA and JACK; on a machine without sound card or JACK
// server their own complaints must not reach the operator's terminal.
TEST(StationRun, TerminalShowsOnlyTheStationsOwnLinesWithoutSound) {
  TempDir dir;
  dir.write("config.cfg", kMinimalConfig);
  dir.write("tones.cfg", "");
  std::string output;
  // The exit code is not checked here; only what the terminal shows counts.
  test::run_station_command(dir.path(), {}, output,
                            {{"PULSE_SERVER", (dir / "no-sound-server").string()}});
  EXPECT_NE(output.find("No audio input devices found"), std::string::npos) << output;
  for (const char* foreign :
       {"ALSA lib", "cannot find card", "jack server", "JackShm", "Cannot connect to server"})
    EXPECT_EQ(output.find(foreign), std::string::npos) << foreign << " in:\n" << output;
}

TEST(StationRun, SetsUpAStationFromARecordingOfItsChannel) {
  // A working directory with no tones.cfg and no config.cfg yet.
  TempDir dir;
  const std::string tones = (dir / "tones.cfg").string();
  std::string output;
  // --discover reads the recording and writes the tones it heard to the given tones.cfg, printing
  // one tab-separated line for each page it found.
  ASSERT_EQ(
      test::run_station_command(dir.path(), {"--discover", kDemo, "--write-tones", tones}, output),
      0)
      << output;
  EXPECT_NE(output.find("\tpage\tTone1\t"), std::string::npos) << output;
  const std::string written = test::read_file(tones);
  EXPECT_NE(written.find("[Tone1]"), std::string::npos) << written;

  // Run again, the file stays as written unless --force is given.
  EXPECT_EQ(
      test::run_station_command(dir.path(), {"--discover", kDemo, "--write-tones", tones}, output),
      1);
  EXPECT_NE(output.find("--force"), std::string::npos) << output;
  EXPECT_EQ(test::read_file(tones), written);

  // --analyze also needs a config.cfg; it then recognises the page through the tones.cfg written
  // above.
  dir.write("config.cfg", kMinimalConfig);
  ASSERT_EQ(test::run_station_command(dir.path(), {"--analyze", kDemo}, output), 0) << output;
  EXPECT_NE(output.find("\tTone1\tUnknown page 1 _"), std::string::npos) << output;
}

TEST(StationRun, HelpExplainsTheCommandLine) {
  TempDir dir;
  std::string output;
  EXPECT_EQ(test::run_station_command(dir.path(), {"--help"}, output), 0);
  for (const char* option : {"--workdir", "--audio-file", "--analyze", "--channel", "--discover",
                             "--json", "--write-tones", "--force", "--test-mail"})
    EXPECT_NE(output.find(option), std::string::npos) << option;
  // Exit code 2 is used for command-line errors: an unknown option, or --channel given a value
  // other than left or right.
  EXPECT_EQ(test::run_station_command(dir.path(), {"--nonsense"}, output), 2);
  EXPECT_EQ(
      test::run_station_command(dir.path(), {"--analyze", "x.wav", "--channel", "both"}, output),
      2);
  EXPECT_NE(output.find("--channel takes left or right, not \"both\""), std::string::npos)
      << output;
}

}  // namespace
}  // namespace halvik
