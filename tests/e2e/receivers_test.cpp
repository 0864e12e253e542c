// One station listening to several receivers (receivers.cfg): the station
// binary with the two channels of a stereo recording, a raw stream on its
// standard input and one over UDP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio_decode.h"
#include "base/process.h"
#include "base/text.h"
#include "support/alert_station.h"
#include "support/pulse_server.h"
#include "support/silent_port.h"
#include "support/smtp_test_server.h"
#include "support/station_process.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;
using namespace test;
using std::chrono::seconds;

// A voice of its own: the generated voice with words and pauses of a
// rhythm drawn from `seed`, so two of them are told apart by their loudness.
Samples spoken(double seconds, unsigned seed) {
  Samples out = voice(seconds, seed);
  std::mt19937 draw(seed);
  std::uniform_real_distribution<double> loudness(0, 1);
  const size_t syllable = 11025 / 6;
  for (size_t at = 0; at < out.size(); at += syllable) {
    const double gain = loudness(draw) < 0.5 ? 0.02 : 1;
    for (size_t i = at; i < std::min(out.size(), at + syllable); ++i)
      out[i] = static_cast<int16_t>(out[i] * gain);
  }
  return out;
}

// The loudness of each 20 ms of `s`: what a voice's syllables look like,
// which survives MP3 coding where the waveform's phase does not.
std::vector<double> envelope(const Samples& s) {
  std::vector<double> out;
  const size_t frame = 220;
  for (size_t at = 0; at + frame <= s.size(); at += frame) {
    double sum = 0;
    for (size_t i = at; i < at + frame; ++i) sum += double(s[i]) * s[i];
    out.push_back(std::sqrt(sum / frame));
  }
  return out;
}

// The correlation (Pearson) of the envelopes where voice frame i meets
// recording frame i + shift; nothing when they overlap by less than 3 s.
std::optional<double> correlation_at(const std::vector<double>& r, const std::vector<double>& v,
                                     long shift) {
  const long from = std::max(0L, -shift), to = std::min<long>(v.size(), r.size() - shift);
  if (to - from < 150) return std::nullopt;
  double mr = 0, mv = 0;
  for (long i = from; i < to; ++i) mr += r[i + shift], mv += v[i];
  mr /= double(to - from), mv /= double(to - from);
  double num = 0, dr = 0, dv = 0;
  for (long i = from; i < to; ++i) {
    num += (r[i + shift] - mr) * (v[i] - mv);
    dr += (r[i + shift] - mr) * (r[i + shift] - mr);
    dv += (v[i] - mv) * (v[i] - mv);
  }
  if (dr == 0 || dv == 0) return 0.0;
  return num / std::sqrt(dr * dv);
}

// How well the recording holds `own` and `other`, two voices spoken at the
// same moment: the best correlation with `own` over every offset (the
// recording begins somewhere in the voice, after the page's tones), and the
// correlation with `other` at that offset.
std::pair<double, double> voice_correlations(const Samples& recording, const Samples& own,
                                             const Samples& other) {
  const std::vector<double> r = envelope(recording), v = envelope(own), w = envelope(other);
  double best = -1, at_best = 0;
  for (long shift = -static_cast<long>(v.size()); shift < static_cast<long>(r.size()); ++shift) {
    const auto c = correlation_at(r, v, shift);
    if (c && *c > best) best = *c, at_best = correlation_at(r, w, shift).value_or(0);
  }
  return {best, at_best};
}

// The text of every part of a message, joined.
std::string message_text(const nlohmann::json& message) {
  std::string text;
  for (const auto& part : message["parts"])
    if (part["content_type"].get<std::string>().starts_with("text/")) text += payload(part);
  return text;
}

struct ReceiversTest : ::testing::Test {
  TempDir work, files, received;
  SmtpTestServer smtp{SmtpServerOptions{}};
};

// Two pages at the same moment, one on each channel of a stereo input: both
// recognised under their receivers' names, each recording holding only its
// own channel's voice.
TEST_F(ReceiversTest, EachChannelOfAStereoInputIsAReceiverOfItsOwn) {
  work.write("config.cfg", station_config(smtp.port()));
  work.write("tones.cfg", alert_tone_set("Tone1", "Engine 1", 853.2, 960, 8) +
                              alert_tone_set("Tone2", "Rescue 7", 1200, 1400, 8));
  const Samples left_voice = spoken(8, 7), right_voice = spoken(8, 11);
  write_wav(
      files / "radio.wav",
      stereo(concat({silence(1), sine(853.2, 1.05), sine(960, 1.05), left_voice, silence(20)}),
             concat({silence(1), sine(1200, 1.05), sine(1400, 1.05), right_voice, silence(20)})),
      2);
  work.write("receivers.cfg",
             "[Receiver1]\nname = County\ninput = file:" + (files / "radio.wav").string() +
                 "\nchannel = left\n\n[Receiver2]\nname = Mutual aid\ninput = "
                 "file:" +
                 (files / "radio.wav").string() + "\nchannel = right\n");

  StationProcess station(work.path(), {});
  auto done = [&] {
    const std::string t = station.terminal();
    return t.find("Adding Engine 1 back to detection list") != std::string::npos &&
           t.find("Adding Rescue 7 back to detection list") != std::string::npos;
  };
  ASSERT_TRUE(station.wait_until(done, seconds(120))) << station.terminal();
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);
  const std::string terminal = station.terminal();
  EXPECT_NE(terminal.find("Tone set Tone1 heard on receiver County"), std::string::npos)
      << terminal;
  EXPECT_NE(terminal.find("Tone set Tone2 heard on receiver Mutual aid"), std::string::npos);
  EXPECT_EQ(terminal.find("found a new tone to add to an existing alert thread"), std::string::npos)
      << "pages of two receivers never share a recording";

  smtp.wait_all_closed();
  int bodies = 0;
  for (const auto& m : smtp.messages()) {
    const std::string text = message_text(m);
    const std::string subject = header(m, "Subject");
    if (subject.find("Engine 1") != std::string::npos) {
      EXPECT_NE(text.find("Heard on County"), std::string::npos) << text;
      ++bodies;
    }
    if (subject.find("Rescue 7") != std::string::npos) {
      EXPECT_NE(text.find("Heard on Mutual aid"), std::string::npos) << text;
      ++bodies;
    }
  }
  EXPECT_GE(bodies, 6) << "text, MP3 and AMR e-mails of each page";
  int mp3s = 0;
  for (const auto& [name, bytes] : mailed_attachments(smtp)) {
    if (!name.ends_with(".mp3")) continue;
    ++mp3s;
    received.write(name, bytes);
    const Samples recording = decode_audio_file(received / name, 1);
    const bool left = name.starts_with("Engine_1_");
    const auto [own, other] = voice_correlations(recording, left ? left_voice : right_voice,
                                                 left ? right_voice : left_voice);
    EXPECT_GT(own, 0.9) << name << " recording of " << recording.size() / 11025.0 << " s";
    EXPECT_LT(other, 0.5) << name;
  }
  EXPECT_EQ(mp3s, 2);
}

// Writes `samples` as raw 16-bit little-endian to `fd` at about real time
// at `rate`, in 50 ms pieces.
void send_raw(int fd, const Samples& samples, double rate) {
  const size_t piece = static_cast<size_t>(rate / 20);
  for (size_t at = 0; at < samples.size(); at += piece) {
    const size_t n = std::min(piece, samples.size() - at);
    if (write(fd, samples.data() + at, n * 2) != static_cast<ssize_t>(n * 2)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// rtl_fm on a pipe and a recorder sending UDP: both recognised at their own
// rates; the pipe closing is an input loss of that receiver alone.
TEST_F(ReceiversTest, RawStreamsOnAPipeAndOverUdp) {
  const int port = free_udp_port();

  work.write("config.cfg", station_config(smtp.port()));
  work.write("tones.cfg", alert_tone_set("Tone1", "Engine 1", 853.2, 960, 4) +
                              alert_tone_set("Tone2", "Rescue 7", 1200, 1400, 4));
  work.write("receivers.cfg",
             "[Sdr]\nname = Dongle\ninput = stdin:22050\n\n[Recorder]\ninput = udp:" +
                 std::to_string(port) + ":8000\n");
  const fs::path fifo = files / "rtl_fm";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  StationProcess station(work.path(), {}, {}, 0, fifo);
  const int pipe_fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(pipe_fd, 0);
  std::thread pipe_sender([&] {
    send_raw(pipe_fd,
             concat({silence(1), sine(853.2, 1.05, 12000, 0, 22050),
                     sine(960, 1.05, 12000, 0, 22050), sine(500, 10, 8000, 0, 22050)}),
             22050);
    close(pipe_fd);
  });
  std::thread udp_sender([&] {
    UdpSender(port).send_at_real_time(
        concat({silence(1), sine(1200, 1.05, 12000, 0, 8000), sine(1400, 1.05, 12000, 0, 8000),
                sine(500, 10, 8000, 0, 8000)}),
        8000);
  });
  pipe_sender.join();
  udp_sender.join();
  auto done = [&] {
    const std::string t = station.terminal();
    return t.find("Adding Engine 1 back to detection list") != std::string::npos &&
           t.find("Adding Rescue 7 back to detection list") != std::string::npos;
  };
  const bool finished = station.wait_until(done, seconds(90));
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);
  const std::string terminal = station.terminal();
  ASSERT_TRUE(finished) << terminal;
  EXPECT_NE(terminal.find("Tone set Tone1 heard on receiver Dongle"), std::string::npos)
      << terminal;
  EXPECT_NE(terminal.find("Tone set Tone2 heard on receiver Recorder"), std::string::npos);
  EXPECT_NE(terminal.find("Audio input lost on receiver Dongle"), std::string::npos);
  EXPECT_EQ(terminal.find("Audio input lost on receiver Recorder"), std::string::npos);
}

// A receivers.cfg with mistakes: each bad section named on a line of its
// own, the good receiver listening.
TEST_F(ReceiversTest, BadSectionsAreNamedAndTheGoodReceiversRun) {
  work.write("config.cfg", station_config(smtp.port()));
  work.write("tones.cfg", alert_tone_set("Tone1", "Engine 1", 853.2, 960, 2));
  write_wav(files / "radio.wav",
            concat({silence(1), sine(853.2, 1.05), sine(960, 1.05), silence(8)}));
  work.write("receivers.cfg",
             "[Good]\ninput = file:" + (files / "radio.wav").string() +
                 "\n\n[Usb]\ninput = usb:3\n\n[Missing]\ninput = 99\n\n"
                 "[Udp1]\ninput = udp:17355:8000\n\n[Udp2]\ninput = udp:0.0.0.0:17355:16000\n");
  StationProcess station(work.path(), {});
  const bool found =
      station.wait_for_terminal("Adding Engine 1 back to detection list", seconds(60));
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);
  const std::string terminal = station.terminal();
  ASSERT_TRUE(found) << terminal;
  EXPECT_NE(terminal.find("Tone set Tone1 heard on receiver Good"), std::string::npos);
  EXPECT_NE(terminal.find("receivers.cfg [Usb]"), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("receivers.cfg [Missing]: input device 99 does not exist"),
            std::string::npos);
  EXPECT_NE(terminal.find("receivers.cfg [Udp2]"), std::string::npos);
  EXPECT_EQ(terminal.find("receivers.cfg [Udp1]"), std::string::npos);
  EXPECT_EQ(terminal.find("receivers.cfg [Good]"), std::string::npos);
}

// Two sound cards, each a private sound server of its own (the second one
// reached through an ALSA device in $HOME/.asoundrc), so that one can vanish
// as a USB card does. A page is played into each at the same moment; then
// the second card goes away: its receiver is lost, the first still hears
// pages. (Two sinks of one server would not do: the server moves the stream
// of a removed sink's monitor to another source instead of ending it.)
TEST_F(ReceiversTest, TwoCardsEachHearTheirPageAndOneLostLeavesTheOtherListening) {
  TempDir second_dir, pulse_dir, home;
  PulseServer second_card(second_dir.path()), pulse(pulse_dir.path());
  second_card.start();
  std::map<std::string, std::string> second_env;
  for (const auto& [k, v] : second_card.env()) second_env[k] = v;
  // Started last, so the test's own environment leads to the first card.
  pulse.start();
  home.write(".asoundrc", "pcm.second {\n  type pulse\n  server \"" + second_env["PULSE_SERVER"] +
                              "\"\n  device \"radio.monitor\"\n}\n");
  std::map<std::string, std::string> env{{"HOME", home.path().string()}};
  for (const auto& [k, v] : pulse.env()) env[k] = v;
  std::string devices;
  ASSERT_EQ(run_station_command(work.path(), {"--list-devices"}, devices, env), 0);
  std::string first, second;
  for (const std::string_view line : split_lines(devices)) {
    const auto fields = list_items(line, '\t');
    if (fields.size() == 3 && fields[0] == "input" && fields[2] == "pulse") first = fields[1];
    if (fields.size() == 3 && fields[0] == "input" && fields[2] == "second") second = fields[1];
  }
  ASSERT_FALSE(first.empty() || second.empty()) << devices;

  work.write("config.cfg", station_config(smtp.port()));
  work.write("tones.cfg", alert_tone_set("Tone1", "Engine 1", 853.2, 960, 3) +
                              alert_tone_set("Tone2", "Rescue 7", 1200, 1400, 3) +
                              alert_tone_set("Tone3", "Medic 3", 700, 1100, 3));
  work.write("receivers.cfg",
             "[Radio]\ninput = " + first + "\n\n[Second]\ninput = " + second + "\n");
  write_wav(files / "one.wav", concat({sine(853.2, 1.1), sine(960, 3.3), silence(1)}));
  write_wav(files / "two.wav", concat({sine(1200, 1.1), sine(1400, 3.3), silence(1)}));
  write_wav(files / "three.wav", concat({sine(700, 1.1), sine(1100, 3.3), silence(1)}));
  StationProcess station(work.path(), {}, env);
  ASSERT_TRUE(station.wait_for_terminal("Receiver Second: input " + second, seconds(20)))
      << station.terminal();
  std::this_thread::sleep_for(seconds(1));
  std::thread other([&] {
    system_processes().run_and_wait({"env", "PULSE_SERVER=" + second_env["PULSE_SERVER"], "paplay",
                                     "--device=radio", (files / "two.wav").string()});
  });
  pulse.play(files / "one.wav");
  other.join();
  EXPECT_TRUE(station.wait_for_terminal("Tone set Tone2 heard on receiver Second", seconds(20)))
      << station.terminal();
  EXPECT_TRUE(station.wait_for_terminal("Tone set Tone1 heard on receiver Radio", seconds(5)));

  second_card.stop();
  EXPECT_TRUE(station.wait_for_terminal("Audio input lost on receiver Second", seconds(30)))
      << station.terminal();
  pulse.play(files / "three.wav");
  EXPECT_TRUE(station.wait_for_terminal("Tone set Tone3 heard on receiver Radio", seconds(20)))
      << station.terminal();
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);
  EXPECT_EQ(station.terminal().find("Audio input lost on receiver Radio"), std::string::npos);
}

}  // namespace
}  // namespace halvik
