/*
 * Turns the argument list into a CommandLine, checks that each option goes with the mode it
 * serves, and supplies the help text and a version taken from the executable's name.
 * parse_command_line reads every argument in one pass, so a later mode option replaces an earlier
 * one, and then checks the option combinations against the final mode; usage_text and
 * version_from_program work apart from it.
 */
#include "app/command_line.h"

#include <filesystem>
#include <stdexcept>

namespace halvik {

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  // An empty list leaves program empty and yields run mode with no options.
  if (!args.empty()) cl.program = args[0];
  // Takes the argument after the option at `i` and moves `i` onto it, so the loop skips the value;
  // an option at the end of the list throws instead.
  auto value_of = [&](size_t& i) -> const std::string& {
    if (i + 1 >= args.size()) throw std::invalid_argument(args[i] + " needs a value");
    return args[++i];
  };
  // Index 0 is the program; options may come in any order, and when several set the mode the last
  // one wins, e.g. "--analyze a.wav --version" yields version mode.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      cl.mode = CommandLine::Mode::help;
    } else if (a == "--version") {
      cl.mode = CommandLine::Mode::version;
    } else if (a == "--workdir") {
      cl.workdir = value_of(i);
    } else if (a == "--audio-file") {
      cl.audio_file = value_of(i);
    } else if (a == "--analyze") {
      cl.mode = CommandLine::Mode::analyze;
      cl.analyze_file = value_of(i);
    } else if (a == "--discover") {
      cl.mode = CommandLine::Mode::discover;
      cl.discover_file = value_of(i);
    } else if (a == "--channel") {
      cl.channel = value_of(i);
      // The value is checked at once, so a bad channel is reported even when a later argument is
      // also wrong.
      if (cl.channel != "left" && cl.channel != "right")
        throw std::invalid_argument("--channel takes left or right, not \"" + cl.channel + "\"");
    } else if (a == "--json") {
      cl.json = true;
    } else if (a == "--write-tones") {
      cl.write_tones = value_of(i);
    } else if (a == "--force") {
      cl.force = true;
    } else if (a == "--list-devices") {
      cl.mode = CommandLine::Mode::list_devices;
    } else if (a == "--gui") {
      cl.gui = true;
    } else if (a == "--verbose") {
      cl.verbose = true;
    } else if (a == "--test-mail") {
      cl.mode = CommandLine::Mode::test_mail;
      cl.test_mail_to = value_of(i);
    } else {
      throw std::invalid_argument("unknown argument: " + a);
    }
  }
  // These checks run after all arguments are read, against the final mode; help passes every
  // check, so "--help" together with any other options still prints the usage.
  if (cl.verbose && cl.mode != CommandLine::Mode::analyze && cl.mode != CommandLine::Mode::help)
    throw std::invalid_argument("--verbose goes with --analyze");
  const bool discovering =
      cl.mode == CommandLine::Mode::discover || cl.mode == CommandLine::Mode::help;
  if (!cl.channel.empty() && cl.mode != CommandLine::Mode::analyze && !discovering)
    throw std::invalid_argument("--channel goes with --analyze or --discover");
  if (cl.json && !discovering) throw std::invalid_argument("--json goes with --discover");
  if (!cl.write_tones.empty() && !discovering)
    throw std::invalid_argument("--write-tones goes with --discover");
  // --force is checked against --write-tones itself rather than the mode; the check above already
  // ties --write-tones to discovery.
  if (cl.force && cl.write_tones.empty() && cl.mode != CommandLine::Mode::help)
    throw std::invalid_argument("--force goes with --write-tones");
  if (cl.gui && cl.mode != CommandLine::Mode::run && cl.mode != CommandLine::Mode::help)
    throw std::invalid_argument("--gui goes with running the station");
  if (!cl.audio_file.empty() && cl.mode != CommandLine::Mode::run &&
      cl.mode != CommandLine::Mode::help)
    throw std::invalid_argument("--audio-file goes with running the station");
  return cl;
}

std::string usage_text(const std::string& program) {
  // The raw string starts right after the program name, so its first line is the usage line.
  return "Usage: " + program + R"( [OPTIONS]

Halvik listens to a radio receiver on the sound input, recognises the two-tone
and long-tone pages configured in tones.cfg, and records and delivers the
message that follows. It runs in its working directory, which holds
config.cfg and tones.cfg and receives the folders logfiles and audio.

Options:
  --workdir DIR         run in DIR instead of the current directory
  --audio-file FILE     listen to an audio file instead of the sound card; it is
                        played at the sound card's pace, followed by silence
  --gui                 serve the web GUI also without a desktop (no tray, no
                        window), so a headless station is operated from a browser
  --analyze FILE        run the detection over an audio file as fast as possible
                        and print one line per recognised page: end time in
                        seconds, tone set name and Description (tab-separated)
  --verbose             with --analyze: also print the line of every loud block
  --discover FILE       find the pages in an audio file without any tones.cfg and
                        print one tab-separated line per finding (two-tone
                        page, long tone or single tone) after a header line
  --json                with --discover: print the findings as a JSON array
  --write-tones OUT     with --discover: write a tones.cfg to OUT with one tone
                        set per distinct page found
  --force               with --write-tones: replace OUT when it exists
  --channel left|right  with --analyze or --discover: analyse only that channel
                        of a stereo file (instead of audio_channel of config.cfg)
  --test-mail ADDRESSES send the test e-mail to ADDRESSES (comma-separated) with
                        the mail settings of config.cfg and print the result
  --list-devices        list the sound devices the station can use, one per
                        line: "input" or "output", the device number, the name
  --version             print the program's version
  -h, --help            show this text

The station runs until it is stopped (Ctrl-C or SIGTERM), then saves
config.cfg and exits with status 0.
)";
}

// Takes the file name without its directories and cuts it at the first dot, e.g.
// "/opt/Halvik.2.exe" gives "Halvik"; a name without a dot is returned whole.
std::string version_from_program(const std::string& program) {
  std::string base = std::filesystem::path(program).filename().string();
  return base.substr(0, base.find('.'));
}

}  // namespace halvik
