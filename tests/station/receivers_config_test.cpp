#include "station/receivers_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace halvik {
namespace {

const std::filesystem::path kWorkdir = "/srv/halvik";

ReceiversRead parse(const std::string& text) {
  return parse_receivers(SettingsFile::parse(text), kWorkdir);
}

std::string problems_text(const ReceiversRead& read) {
  std::string text;
  for (const auto& p : read.problems) text += p + "\n";
  return text;
}

TEST(ReceiversConfig, ReadsEveryKindOfInputAndTheOverrides) {
  const ReceiversRead read = parse(R"([Fire]
input = 0
channel = left
tone_sets = Tone1, Tone 2 ,Longtone1

[Rescue]
name = Rescue service
input = 0
channel = RIGHT
tone_offset = -0.012
audio_threshold = 800.5

[Archive]
input = file:recordings/night.wav

[Absolute]
input = file:/var/audio/a.flac
channel = mono
tone_sets = Tone1, *

[SDR]
input = stdin:22050

[Scanner]
input = udp:0.0.0.0:7355:8000
name =
)");
  EXPECT_EQ(problems_text(read), "");
  ASSERT_EQ(read.receivers.size(), 6u);
  const auto& fire = read.receivers[0];
  EXPECT_EQ(fire.section, "Fire");
  EXPECT_EQ(fire.name, "Fire");
  EXPECT_EQ(fire.input.kind, ReceiverInput::Kind::device);
  EXPECT_EQ(fire.input.device, 0);
  EXPECT_EQ(fire.input.text, "0");
  EXPECT_EQ(fire.channel, "left");
  EXPECT_FALSE(fire.tone_offset);
  EXPECT_FALSE(fire.audio_threshold);
  EXPECT_EQ(fire.tone_sets, (std::vector<std::string>{"Tone1", "Tone 2", "Longtone1"}));
  EXPECT_TRUE(fire.hears("Tone 2"));
  EXPECT_FALSE(fire.hears("Tone2"));

  const auto& rescue = read.receivers[1];
  EXPECT_EQ(rescue.name, "Rescue service");
  EXPECT_EQ(rescue.channel, "right");
  EXPECT_EQ(rescue.tone_offset, -0.012);
  EXPECT_EQ(rescue.audio_threshold, 800);  // rounded as config.cfg's, halves to even
  EXPECT_TRUE(rescue.tone_sets.empty());
  EXPECT_TRUE(rescue.hears("anything"));

  EXPECT_EQ(read.receivers[2].input.kind, ReceiverInput::Kind::file);
  EXPECT_EQ(read.receivers[2].input.file, kWorkdir / "recordings/night.wav");
  EXPECT_EQ(read.receivers[2].input.text, "file:recordings/night.wav");
  EXPECT_EQ(read.receivers[3].input.file, "/var/audio/a.flac");
  EXPECT_TRUE(read.receivers[3].tone_sets.empty());  // "*" wins

  const auto& sdr = read.receivers[4];
  EXPECT_EQ(sdr.input.kind, ReceiverInput::Kind::raw);
  EXPECT_EQ(sdr.input.raw.source, RawStreamOrigin::Source::standard_input);
  EXPECT_EQ(sdr.input.raw.rate, 22050);
  const auto& scanner = read.receivers[5];
  EXPECT_EQ(scanner.name, "Scanner");
  EXPECT_EQ(scanner.input.raw.source, RawStreamOrigin::Source::udp);
  EXPECT_EQ(scanner.input.raw.address, "0.0.0.0");
  EXPECT_EQ(scanner.input.raw.port, 7355);
  EXPECT_EQ(scanner.input.raw.rate, 8000);
}

// A file with one good section [A] and the section under test [B]: [B] is
// refused with the problem line, [A] kept.
struct BadCase {
  const char* b;  // the keys of [B]
  const char* problem;
};

TEST(ReceiversConfig, RefusesABadSectionWithOneLineAndKeepsTheOthers) {
  const BadCase cases[] = {
      {"input = usb:3",
       R"(receivers.cfg [B]: "input" "usb:3" is not a device number, file:PATH, stdin:RATE or udp:PORT:RATE)"},
      {"name = b", R"(receivers.cfg [B]: "input" is missing)"},
      {"input =", R"(receivers.cfg [B]: "input" is missing)"},
      {"input = -1",
       R"(receivers.cfg [B]: "input" "-1" is not a device number (a whole number from 0 up))"},
      {"input = 1.5",
       R"(receivers.cfg [B]: "input" "1.5" is not a device number (a whole number from 0 up))"},
      {"input = file:", R"(receivers.cfg [B]: "input" "file:" names no file)"},
      {"input = udp:70000:8000",
       R"(receivers.cfg [B]: "input" "udp:70000:8000": the port must be a whole number from 1 to 65535)"},
      {"input = stdin:4000",
       R"(receivers.cfg [B]: "input" "stdin:4000": the rate must be a whole number of Hz from 8000 to 192000)"},
      {"input = 1\ntone_ofset = 0.01",
       R"(receivers.cfg [B]: "tone_ofset" is not a receivers.cfg key (name, input, channel, tone_offset, audio_threshold, tone_sets))"},
      {"input = 1\nchannel = both",
       R"(receivers.cfg [B]: "channel" "both" is not mono, left or right)"},
      {"input = stdin:22050\nchannel = left",
       R"(receivers.cfg [B]: "channel" "left" does not go with "stdin:22050": a raw stream is mono)"},
      {"input = 1\ntone_offset = 0,02",
       R"(receivers.cfg [B]: "tone_offset" "0,02" is not a number from -0.5 to 0.5)"},
      {"input = 1\ntone_offset = 0.6",
       R"(receivers.cfg [B]: "tone_offset" "0.6" is not a number from -0.5 to 0.5)"},
      {"input = 1\naudio_threshold = 40000",
       R"(receivers.cfg [B]: "audio_threshold" "40000" is not a number from 0 to 32767)"},
      {"input = 1\naudio_threshold = -1",
       R"(receivers.cfg [B]: "audio_threshold" "-1" is not a number from 0 to 32767)"},
      {"input = 1\naudio_threshold = loud",
       R"(receivers.cfg [B]: "audio_threshold" "loud" is not a number from 0 to 32767)"},
      {"input = 1\ntone_sets = ,",
       R"(receivers.cfg [B]: "tone_sets" names no tone set ("*" for every one))"},
      {"input = file:100%.wav",
       R"(receivers.cfg [B]: "input" cannot be read (write a "%" as "%%"))"},
      // Taking what [A] (device 0, left; named Alpha; udp 7355) holds.
      {"input = 1\nname = alpha",
       R"(receivers.cfg [B]: "name" "alpha" is already the name of [A])"},
      {"input = 0\nchannel = left",
       R"(receivers.cfg [B]: "channel" left of device 0 is already heard by [A])"},
      {"input = 0",
       "receivers.cfg [B]: \"channel\" mono of device 0 does not go beside left of [A] (one "
       "stream is opened per source and split into left and right)"},
  };
  for (const auto& c : cases) {
    const ReceiversRead read =
        parse(std::string("[A]\nname = Alpha\ninput = 0\nchannel = left\n\n[B]\n") + c.b +
              "\n\n[C]\ninput = 0\nchannel = right\n");
    ASSERT_EQ(read.problems.size(), 1u) << c.b << "\n" << problems_text(read);
    EXPECT_EQ(read.problems[0], c.problem) << c.b;
    ASSERT_EQ(read.receivers.size(), 2u) << c.b;
    EXPECT_EQ(read.receivers[0].section, "A");
    EXPECT_EQ(read.receivers[1].section, "C");
  }
}

TEST(ReceiversConfig, RefusesTheLaterOfTwoReceiversOnOneSource) {
  const BadCase cases[] = {
      // Same port on another address.
      {"[A]\ninput = udp:7355:8000\n[B]\ninput = udp:192.168.1.5:7355:22050\n",
       R"(receivers.cfg [B]: "input" "udp:192.168.1.5:7355:22050": UDP port 7355 is already read by [A])"},
      {"[A]\ninput = stdin:22050\n[B]\ninput = stdin:8000\n",
       R"(receivers.cfg [B]: "input" "stdin:8000": standard input is already read by [A])"},
      // The same file written two ways.
      {"[A]\ninput = file:rec/a.wav\n[B]\ninput = file:/srv/halvik/rec/../rec/a.wav\n",
       R"(receivers.cfg [B]: "channel" mono of file /srv/halvik/rec/a.wav is already heard by [A])"},
      {"[A]\ninput = file:a.wav\n[B]\ninput = file:a.wav\nchannel = right\n",
       "receivers.cfg [B]: \"channel\" right of file /srv/halvik/a.wav does not go beside mono "
       "of [A] (one stream is opened per source and split into left and right)"},
      {"[A]\ninput = 2\nchannel = right\n[B]\ninput = 2\nchannel = Right\n",
       R"(receivers.cfg [B]: "channel" right of device 2 is already heard by [A])"},
      // The name of another section.
      {"[A]\ninput = 1\n[B]\nname = A\ninput = 2\n",
       R"(receivers.cfg [B]: "name" "A" is already the name of [A])"},
      // A key of DEFAULT counts for every section.
      {"[DEFAULT]\nchanel = left\n[A]\ninput = 1\n[B]\ninput = 2\n",
       R"(receivers.cfg [A]: "chanel" in [DEFAULT] is not a receivers.cfg key (name, input, channel, tone_offset, audio_threshold, tone_sets))"},
  };
  for (const auto& c : cases) {
    const ReceiversRead read = parse(c.b);
    ASSERT_FALSE(read.problems.empty()) << c.b;
    EXPECT_EQ(read.problems[0], c.problem) << c.b;
  }
  // Different ports, a device and a file of the same number, left beside
  // right of one device: all apart.
  const ReceiversRead apart = parse(
      "[A]\ninput = udp:7355:8000\n[B]\ninput = udp:7356:8000\n[C]\ninput = 3\nchannel = left\n"
      "[D]\ninput = 3\nchannel = right\n[E]\ninput = file:3\n[F]\ninput = stdin:8000\n"
      "[G]\ninput = 4\n");
  EXPECT_EQ(problems_text(apart), "");
  EXPECT_EQ(apart.receivers.size(), 7u);
}

TEST(ReceiversConfig, ReadsTheFileOfTheWorkingDirectory) {
  test::TempDir dir;
  EXPECT_FALSE(read_receivers_file(dir.path()));

  dir.write("receivers.cfg", "[Radio]\ninput = file:radio.wav\n");
  auto read = read_receivers_file(dir.path());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->receivers.size(), 1u);
  EXPECT_EQ(read->receivers[0].input.file, dir / "radio.wav");

  dir.write("receivers.cfg", "input = 1\n[Radio]\ninput = 2\n");
  read = read_receivers_file(dir.path());
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->receivers.empty());
  ASSERT_EQ(read->problems.size(), 1u);
  EXPECT_EQ(read->problems[0].rfind("receivers.cfg: ", 0), 0u) << read->problems[0];

  std::filesystem::remove(dir / "receivers.cfg");
  std::filesystem::create_directory(dir / "receivers.cfg");
  read = read_receivers_file(dir.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->problems, std::vector<std::string>{"receivers.cfg: cannot be read (a folder)"});
}

TEST(ReceiversConfig, TheShippedExampleReadsWithoutProblems) {
  test::TempDir dir;
  std::filesystem::copy_file(std::filesystem::path(HALVIK_SOURCE_DIR) / "examples/receivers.cfg",
                             dir / "receivers.cfg");
  const auto read = read_receivers_file(dir.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(problems_text(*read), "");
  ASSERT_EQ(read->receivers.size(), 5u);
  EXPECT_EQ(read->receivers[0].channel, "left");
  EXPECT_EQ(read->receivers[1].channel, "right");
  EXPECT_EQ(read->receivers[0].input.device, read->receivers[1].input.device);
  EXPECT_EQ(read->receivers[3].input.raw.source, RawStreamOrigin::Source::standard_input);
  EXPECT_EQ(read->receivers[4].input.raw.source, RawStreamOrigin::Source::udp);
}

}  // namespace
}  // namespace halvik
