/*
 * Tests parse_command_line, which turns an argument list into a CommandLine with one mode and that
 * mode's options, and version_from_program, which takes a name from the executable path. Option
 * order does not matter. An option that the chosen mode does not take, or an option missing its
 * value, is refused with std::invalid_argument.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace halvik {
namespace {

TEST(CommandLine, ReadsEveryOption) {
  auto cl = parse_command_line({"halvik", "--workdir", "/srv/station", "--audio-file", "page.wav"});
  EXPECT_EQ(cl.mode, CommandLine::Mode::run);
  EXPECT_EQ(cl.workdir, "/srv/station");
  EXPECT_EQ(cl.audio_file, "page.wav");

  cl = parse_command_line({"halvik", "--analyze", "rec.mp3", "--verbose"});
  EXPECT_EQ(cl.mode, CommandLine::Mode::analyze);
  EXPECT_EQ(cl.analyze_file, "rec.mp3");
  EXPECT_TRUE(cl.verbose);
  // Without --channel the channel stays an empty string.
  EXPECT_EQ(cl.channel, "");

  // --channel may come before or after the mode option it qualifies.
  cl = parse_command_line({"halvik", "--channel", "left", "--analyze", "rec.wav"});
  EXPECT_EQ(cl.mode, CommandLine::Mode::analyze);
  EXPECT_EQ(cl.channel, "left");
  cl = parse_command_line({"halvik", "--discover", "rec.wav", "--channel", "right"});
  EXPECT_EQ(cl.channel, "right");

  // The recipients are kept as the one string given; no splitting at commas happens here.
  cl = parse_command_line({"halvik", "--test-mail", "a@example.org,b@example.org"});
  EXPECT_EQ(cl.mode, CommandLine::Mode::test_mail);
  EXPECT_EQ(cl.test_mail_to, "a@example.org,b@example.org");

  cl = parse_command_line(
      {"halvik", "--discover", "rec.wav", "--json", "--write-tones", "new.cfg", "--force"});
  EXPECT_EQ(cl.mode, CommandLine::Mode::discover);
  EXPECT_EQ(cl.discover_file, "rec.wav");
  EXPECT_TRUE(cl.json);
  EXPECT_EQ(cl.write_tones, "new.cfg");
  EXPECT_TRUE(cl.force);

  EXPECT_EQ(parse_command_line({"halvik", "--help"}).mode, CommandLine::Mode::help);
  EXPECT_EQ(parse_command_line({"halvik", "--version"}).mode, CommandLine::Mode::version);
}

TEST(CommandLine, RefusesWhatItDoesNotUnderstand) {
  // Each list here is refused. The cases are an unknown option, an option without its value, and
  // --verbose, --json or --channel without a mode that takes them. Also refused are a run option
  // mixed with analyze, and --write-tones or --force given to any mode but discover.
  for (auto args : std::vector<std::vector<std::string>>{
           {"halvik", "--bogus"},
           {"halvik", "--workdir"},
           {"halvik", "--verbose"},
           {"halvik", "--analyze", "x.wav", "--audio-file", "y.wav"},
           {"halvik", "--discover"},
           {"halvik", "--json"},
           {"halvik", "--analyze", "x.wav", "--write-tones", "t.cfg"},
           {"halvik", "--discover", "x.wav", "--force"},
           {"halvik", "--discover", "x.wav", "--write-tones"},
           {"halvik", "--channel", "left"},
           {"halvik", "--test-mail", "a@example.org", "--channel", "left"},
           {"halvik", "--analyze", "x.wav", "--channel"},
       })
    EXPECT_THROW(parse_command_line(args), std::invalid_argument) << args[1];
  // Only the two channels of a stereo file, named in the message.
  for (const char* channel : {"mono", "Left", "both", ""}) {
    // Matching is case-sensitive and an empty value is refused too; the message quotes the value
    // exactly as given.
    try {
      parse_command_line({"halvik", "--analyze", "x.wav", "--channel", channel});
      ADD_FAILURE() << channel;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("--channel takes left or right, not \"") + channel + "\"");
    }
  }
}

TEST(Version, IsTheExecutableNameUpToItsFirstDot) {
  // Only the last path component is used, and everything from its first dot on is dropped, so a
  // name with no dot comes back whole.
  EXPECT_EQ(version_from_program("/opt/halvik/Halvik.2.exe"), "Halvik");
  EXPECT_EQ(version_from_program("./HalvikUAT"), "HalvikUAT");
  EXPECT_EQ(version_from_program("halvik"), "halvik");
}

}  // namespace
}  // namespace halvik
