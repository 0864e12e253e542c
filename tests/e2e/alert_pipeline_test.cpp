// A page heard in real audio becomes a recording, e-mails at a real SMTP
// server and shell commands: the station binary listening to an audio file.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "audio/audio_decode.h"
#include "base/process.h"
#include "support/alert_station.h"
#include "support/pulse_server.h"
#include "support/smtp_test_server.h"
#include "support/station_process.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;
using namespace test;
using std::chrono::seconds;

// About `length` seconds of spoken words at 11025 Hz (espeak-ng), padded with silence.
Samples speech(const TempDir& dir, double length) {
  // espeak-ng writes the spoken sentence into a WAV in the test's directory; a non-zero exit
  // status throws.
  const fs::path wav = dir / "speech.wav";
  const int status = system_processes().run_and_wait(
      {"espeak-ng", "-s", "150", "-w", wav.string(),
       "Engine one, Station five, respond to a structure fire at twelve Main Street, "
       "cross street Oak Avenue, time out fourteen hundred"});
  if (status != 0) throw std::runtime_error("espeak-ng failed");
  Samples words = decode_audio_file(wav, 1);
  // resize cuts or pads with zeros to exactly `length` seconds of samples at 11025 Hz: 8 s gives
  // 88200 samples.
  words.resize(static_cast<size_t>(length * 11025), 0);
  return words;
}

// Writes mailed bytes to a file of the same name, decodes it, and divides the sample count by
// 11025 to get its length in seconds.
double decoded_seconds(const TempDir& dir, const std::string& name, const std::string& bytes) {
  const fs::path file = dir / name;
  std::ofstream(file, std::ios::binary) << bytes;
  return static_cast<double>(decode_audio_file(file, 1).size()) / 11025;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each newline, so a final newline adds no empty line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// `work` is the station's directory with its config files, `files` holds the generated audio, and
// `received` holds mailed attachments for decoding. Each test starts its own SMTP server, and its
// port goes into the station's config.
struct AlertPipelineTest : ::testing::Test {
  TempDir work, files, received;
  SmtpTestServer smtp{SmtpServerOptions{}};
};

TEST_F(AlertPipelineTest, TwoPagesTenSecondsApartMakeOneRecordingAndTwoSetsOfMail) {
  work.write("config.cfg", station_config(smtp.port()));
  // Both sets record 12 s. The second page arrives while the first is still recording, so it joins
  // the first page's alert group.
  work.write("tones.cfg", alert_tone_set("Tone1", "Engine 1", 853.2, 960, 12) +
                              alert_tone_set("Tone2", "Rescue 7", 600, 700, 12));
  const Samples words = speech(files, 8);
  // Page 1 ends at 3 s, page 2 ten seconds later.
  write_wav(files / "radio.wav", concat({silence(1), sine(853.2, 1.05), sine(960, 1.05), words,
                                         sine(600, 1.05), sine(700, 1.05), words, silence(20)}));

  StationProcess station(work.path(), {"--audio-file", (files / "radio.wav").string()});
  // Both sets back in detection means both alerts have finished.
  auto done = [&] {
    const std::string t = station.terminal();
    return t.find("Adding Engine 1 back to detection list") != std::string::npos &&
           t.find("Adding Rescue 7 back to detection list") != std::string::npos;
  };
  ASSERT_TRUE(station.wait_until(done, seconds(120))) << station.terminal();
  // SIGTERM must end the station cleanly, with exit status 0.
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);
  const std::string terminal = station.terminal();

  EXPECT_NE(terminal.find("found a new tone to add to an existing alert thread - killing this one"),
            std::string::npos)
      << terminal;
  EXPECT_NE(terminal.find("a page joined the alert group - recording on to iterations: "),
            std::string::npos);

  // One recording: the first page's WAV (removed after the e-mails), its MP3
  // and AMR, and copies for the second page under its own name.
  std::vector<std::string> audio;
  for (const auto& f : fs::directory_iterator(work / "audio"))
    audio.push_back(f.path().filename().string());
  // Sorting puts the .amr before the .mp3 of each name prefix, and Engine_1_ before Rescue_7_.
  std::sort(audio.begin(), audio.end());
  EXPECT_EQ(audio.size(), 4u) << ::testing::PrintToString(audio);
  // Indexing is guarded, so a wrong count fails only the size check above.
  if (audio.size() == 4) {
    EXPECT_TRUE(audio[0].starts_with("Engine_1_") && audio[0].ends_with(".amr"));
    EXPECT_TRUE(audio[1].starts_with("Engine_1_") && audio[1].ends_with(".mp3"));
    EXPECT_TRUE(audio[2].starts_with("Rescue_7_") && audio[2].ends_with(".amr"));
    EXPECT_TRUE(audio[3].starts_with("Rescue_7_") && audio[3].ends_with(".mp3"));
  }

  // Two early text e-mails, then MP3 and AMR for each page.
  smtp.wait_all_closed();
  const auto messages = smtp.messages();
  EXPECT_EQ(messages.size(), 6u);
  int texts = 0;
  for (const auto& m : messages)
    if (m["rcpt_tos"][0] == "text@example.org") ++texts;
  EXPECT_EQ(texts, 2);
  const auto files_mailed = mailed_attachments(smtp);
  EXPECT_EQ(files_mailed.size(), 4u);
  for (const auto& [name, bytes] : files_mailed) {
    const double length = decoded_seconds(received, name, bytes);
    // The first page's words, the second page and 12 s after it joined, and
    // the release phase: about 23 s.
    EXPECT_GT(length, 21) << name;
    EXPECT_LT(length, 26) << name;
  }

  // The commands ran through the shell with their placeholders filled.
  const auto alert_lines = lines_of(work.read("alert_command.txt"));
  ASSERT_EQ(alert_lines.size(), 2u);
  // The command gets the Description as written, while the recording's path uses the sanitised
  // form with underscores, under ./audio.
  EXPECT_TRUE(alert_lines[0].starts_with("Engine 1|./audio/Engine_1_")) << alert_lines[0];
  EXPECT_NE(alert_lines[0].find(".wav|"), std::string::npos) << alert_lines[0];
  const auto post_lines = lines_of(work.read("post_command.txt"));
  ASSERT_EQ(post_lines.size(), 2u);
  EXPECT_TRUE(post_lines[1].starts_with("Rescue 7|./audio/Rescue_7_")) << post_lines[1];
  // The post-e-mail command of the joined page shows the group's time.
  EXPECT_EQ(post_lines[0].substr(post_lines[0].rfind('|')),
            post_lines[1].substr(post_lines[1].rfind('|')));
}

// The number of times `part` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Searching again from at + 1 also counts occurrences that overlap.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The first tone sounds for 15 s against a 4 s Longtonelength and a 3 s recording, so it is still
// sounding when the set is back in detection. It must still count as one page, and the 4.6 s tone
// after the pause as a second one.
TEST_F(AlertPipelineTest, ALongToneHeldPastItsRecordingIsOnePage) {
  TempDir empty_path;  // no ffmpeg: the WAV is mailed, which is quicker
  work.write("config.cfg", station_config(smtp.port()));
  work.write("tones.cfg",
             "[Longtone1]\nDescription = County All Call\nLongtone = 1000\n"
             "Longtonelength = 4\nrecord_seconds = 3\nmp3_Emails = crew@example.org\n");
  // The tone sounds long after the set is back in detection (about 8.5 s in);
  // then, after a pause, the next page.
  write_wav(files / "radio.wav",
            concat({silence(1), sine(1000, 15), silence(2), sine(1000, 4.6), silence(1)}));

  StationProcess station(work.path(), {"--audio-file", (files / "radio.wav").string()},
                         {{"PATH", empty_path.path()}});
  const std::string back = "Adding County All Call back to detection list";
  ASSERT_TRUE(
      station.wait_until([&] { return occurrences(station.terminal(), back) == 2; }, seconds(90)))
      << station.terminal();
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);
  const std::string terminal = station.terminal();
  EXPECT_EQ(occurrences(terminal, "County All Call Tone Set Found"), 2u) << terminal;
  smtp.wait_all_closed();
  // Two messages, one for each page, since this set names only an mp3 list.
  EXPECT_EQ(smtp.messages().size(), 2u);
}

// With no ffmpeg the WAV itself goes to the mp3 list, and the AMR is made by the station's own
// encoder.
TEST_F(AlertPipelineTest, WithoutFfmpegTheWavGoesToTheMp3ListAndTheAmrListGetsTheStationsAmr) {
  TempDir empty_path;
  work.write("config.cfg", station_config(smtp.port()));
  work.write("tones.cfg", alert_tone_set("Tone1", "Engine 1", 853.2, 960, 3));
  write_wav(files / "radio.wav",
            concat({silence(1), sine(853.2, 1.05), sine(960, 1.05), voice(4), silence(10)}));

  StationProcess station(work.path(), {"--audio-file", (files / "radio.wav").string()},
                         {{"PATH", empty_path.path()}});
  ASSERT_TRUE(station.wait_for_terminal("Adding Engine 1 back to detection list", seconds(60)))
      << station.terminal();
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);
  const std::string terminal = station.terminal();
  EXPECT_NE(terminal.find("ffmpeg not found, sending as WAV file instead of mp3"),
            std::string::npos);
  EXPECT_NE(terminal.find("AMR made by the station's own encoder (ffmpeg not found)"),
            std::string::npos)
      << terminal;

  smtp.wait_all_closed();
  auto files_mailed = mailed_attachments(smtp);
  std::sort(files_mailed.begin(), files_mailed.end());
  ASSERT_EQ(files_mailed.size(), 2u);
  // After sorting the .amr comes first; its content must begin with the AMR file header "#!AMR\n".
  EXPECT_TRUE(files_mailed[0].first.ends_with(".amr"));
  EXPECT_TRUE(files_mailed[0].second.starts_with("#!AMR\n"));
  EXPECT_TRUE(files_mailed[1].first.ends_with(".wav"));
  EXPECT_EQ(smtp.messages().size(), 3u);  // the early text e-mail, the WAV and the AMR
}

// A two-tone page and a five-tone selective call on one receiver: each is
// recognised by its own detector, and each becomes a recording and its mail,
// exactly as a two-tone page does.
TEST_F(AlertPipelineTest, ATwoTonePageAndAFiveToneCallOnOneReceiverBothAlert) {
  TempDir empty_path;  // no ffmpeg: the WAV is mailed, which is quicker
  work.write("config.cfg", station_config(smtp.port()));
  // The call's own alert_command appends the Description and the WAV path, so the file shows which
  // recording the call got.
  work.write("tones.cfg", alert_tone_set("Tone1", "Engine 1", 853.2, 960, 3) +
                              "[Tone2]\nDescription = Station 21345\ntype = selcall\n"
                              "selcall_standard = ZVEI1\nselcall = 21345\nrecord_seconds = 3\n"
                              "release_time = 1\nignore_after = 5\nmp3_Emails = crew@example.org\n"
                              "alert_command = echo \"[d]|[wav]\" >> selcall_command.txt\n");
  // Twelve seconds of silence separate the page's voice from the call, so the two alerts do not
  // share a group.
  write_wav(files / "radio.wav",
            concat({silence(1), sine(853.2, 1.05), sine(960, 1.05), voice(4), silence(12),
                    selcall_call(SelcallStandard::zvei1, "21345"), voice(4), silence(10)}));

  StationProcess station(work.path(), {"--audio-file", (files / "radio.wav").string()},
                         {{"PATH", empty_path.path()}});
  ASSERT_TRUE(station.wait_until(
      [&] {
        const std::string terminal = station.terminal();
        return terminal.find("Adding Engine 1 back to detection list") != std::string::npos &&
               terminal.find("Adding Station 21345 back to detection list") != std::string::npos;
      },
      seconds(120)))
      << station.terminal();
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);
  const std::string terminal = station.terminal();
  // Each is found exactly once: the call does not set off the page's set, nor the page the call's.
  EXPECT_EQ(occurrences(terminal, "Engine 1 Tone Set Found"), 1u) << terminal;
  EXPECT_EQ(occurrences(terminal, "Station 21345 Tone Set Found"), 1u) << terminal;

  // The call's command ran with its own recording.
  const std::string command_lines = work.read("selcall_command.txt");
  EXPECT_TRUE(command_lines.starts_with("Station 21345|")) << command_lines;
  EXPECT_NE(command_lines.find(".wav"), std::string::npos) << command_lines;

  smtp.wait_all_closed();
  std::vector<std::string> subjects;
  for (const auto& message : smtp.messages()) subjects.push_back(header(message, "Subject"));
  EXPECT_EQ(std::count_if(subjects.begin(), subjects.end(),
                          [](const std::string& s) { return s.find("Station 21345") != s.npos; }),
            1)
      << ::testing::PrintToString(subjects);
  // The page's mail appears at least twice, its early text e-mail and its recording; the call's
  // mail appears once.
  EXPECT_GE(std::count_if(subjects.begin(), subjects.end(),
                          [](const std::string& s) { return s.find("Engine 1") != s.npos; }),
            2)
      << ::testing::PrintToString(subjects);
}

// Started as the Quick start does, from another folder than its working
// directory: a command's `cp [mp3] ...` finds the recording, and the WAV that
// a command copies is still there when it runs.
TEST_F(AlertPipelineTest, CommandsFindTheRecordingsWhereverTheStationWasStarted) {
  work.write("config.cfg", station_config(smtp.port()));
  // The post-e-mail command copies all three recordings into kept/ and only then writes kept/done,
  // so done marks a finished copy.
  work.write("tones.cfg",
             "[Tone1]\nDescription = Engine 1\nAtone = 853.2\nAtonelength = 1\nBtone = 960\n"
             "Btonelength = 1\nrecord_seconds = 3\nrelease_time = 1\nignore_after = 5\n"
             "mp3_Emails = crew@example.org\n"
             "post_email_command = mkdir -p kept && cp [mp3] [amr] [wav] kept/ && "
             "echo copied > kept/done\n");
  write_wav(files / "radio.wav",
            concat({silence(1), sine(853.2, 1.05), sine(960, 1.05), voice(4), silence(10)}));

  StationProcess station(work.path(), {"--audio-file", (files / "radio.wav").string()});
  auto wav_left = [&] {
    for (const auto& f : fs::directory_iterator(work / "audio"))
      if (f.path().extension() == ".wav") return true;
    return false;
  };
  // keep_wav 0: the WAV goes, but only once the command has copied it.
  ASSERT_TRUE(station.wait_until([&] { return fs::exists(work / "kept/done") && !wav_left(); },
                                 seconds(60)))
      << station.terminal();
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);

  std::vector<std::string> kept;
  for (const auto& f : fs::directory_iterator(work / "kept"))
    kept.push_back(f.path().extension().string());
  std::sort(kept.begin(), kept.end());
  // kept holds done, which has no extension, and the three copied recordings.
  EXPECT_EQ(kept, (std::vector<std::string>{"", ".amr", ".mp3", ".wav"}));
}

TEST_F(AlertPipelineTest, AStopDuringTheRecordingStillDeliversTheMessageBeforeTheExit) {
  work.write("config.cfg", station_config(smtp.port()));
  work.write("tones.cfg", alert_tone_set("Tone1", "Engine 1", 853.2, 960, 8));
  write_wav(files / "radio.wav", concat({silence(1), sine(853.2, 1.05), sine(960, 1.05),
                                         speech(files, 10), silence(20)}));

  StationProcess station(work.path(), {"--audio-file", (files / "radio.wav").string()});
  // SIGTERM arrives while the 8 s recording is still running.
  ASSERT_TRUE(station.wait_for_terminal("recording audio Engine 1", seconds(60)))
      << station.terminal();
  station.signal(SIGTERM);
  // A longer wait than the default allows for the station's own wait, of up to 60 s, for the
  // alerts to deliver.
  EXPECT_EQ(station.wait_exit(seconds(90)), 0);
  const std::string terminal = station.terminal();
  EXPECT_NE(terminal.find("waiting up to 60 seconds for the running alerts to finish their "
                          "deliveries: tone set Tone1 (Engine 1): the recording and every e-mail"),
            std::string::npos)
      << terminal;
  EXPECT_NE(terminal.find("the running alerts finished their deliveries"), std::string::npos);
  EXPECT_EQ(terminal.find("the exit cut an alert short"), std::string::npos);

  // The whole message went out, the MP3 and the AMR, before the exit.
  smtp.wait_all_closed();
  std::vector<std::string> kinds;
  for (const auto& [name, bytes] : mailed_attachments(smtp)) {
    kinds.push_back(fs::path(name).extension().string());
    // More than 6.5 s of audio shows that the stop did not cut the 8 s recording short.
    EXPECT_GT(decoded_seconds(received, name, bytes), 6.5) << name;
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{".amr", ".mp3"}));
}

TEST_F(AlertPipelineTest, ThroughTheSoundCardTheRecordingStreamRunsBesideDetectionAndPlaysBack) {
  TempDir pulse_dir;
  PulseServer pulse(pulse_dir.path());
  pulse.start();
  std::map<std::string, std::string> env;
  // The station gets the PulseAudio server's environment, so it captures from that server instead
  // of an audio file.
  for (const auto& [k, v] : pulse.env()) env[k] = v;

  work.write("config.cfg", station_config(smtp.port()));
  work.write("tones.cfg",
             alert_tone_set("Tone1", "Engine 1", 853.2, 960, 6) + "playback_during_record = 1\n");
  write_wav(files / "radio.wav", concat({silence(0.5), sine(853.2, 1.05), sine(960, 1.05),
                                         speech(files, 8), silence(3)}));

  StationProcess station(work.path(), {}, env);
  // Waiting for the heartbeat log makes sure the station is listening before the audio plays.
  ASSERT_TRUE(station.wait_until([&] { return fs::exists(work / "logfiles/heartbeat.log"); }))
      << station.terminal() << station.errors();
  pulse.play(files / "radio.wav");
  ASSERT_TRUE(station.wait_for_terminal("Adding Engine 1 back to detection list", seconds(60)))
      << station.terminal();
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);
  const std::string terminal = station.terminal();
  EXPECT_NE(terminal.find("threshold exceeded"), std::string::npos) << terminal;
  // The recording stream must open beside the detection stream without failing.
  EXPECT_EQ(terminal.find("recording failed"), std::string::npos) << terminal;

  smtp.wait_all_closed();
  bool mp3 = false;
  for (const auto& [name, bytes] : mailed_attachments(smtp)) {
    if (!name.ends_with(".mp3")) continue;
    mp3 = true;
    const double length = decoded_seconds(received, name, bytes);
    // With a 6 s recording, the mailed MP3 is expected to last between 5.5 s and 12 s.
    EXPECT_GT(length, 5.5) << name;
    EXPECT_LT(length, 12) << name;
  }
  EXPECT_TRUE(mp3);
}

}  // namespace
}  // namespace halvik
