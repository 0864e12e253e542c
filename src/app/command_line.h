#pragma once

#include <optional>
#include <string>
#include <vector>

namespace halvik {

// What the station was asked to do on its command line.
struct CommandLine {
  enum class Mode { run, help, version, analyze, discover, test_mail, list_devices };
  Mode mode = Mode::run;
  std::string program;        // argv[0]
  std::string workdir;        // --workdir DIR; empty: the current directory
  std::string audio_file;     // --audio-file FILE: listen to a file instead of the sound card
  std::string analyze_file;   // --analyze FILE
  bool verbose = false;       // --verbose (with --analyze)
  std::string discover_file;  // --discover FILE
  bool json = false;          // --json (with --discover)
  std::string write_tones;    // --write-tones OUT (with --discover)
  bool force = false;         // --force (with --write-tones)
  std::string test_mail_to;   // --test-mail ADDRESSES
  bool gui = false;           // --gui: serve the GUI without a desktop too
  // --channel left|right (with --analyze or --discover): that channel of a
  // stereo file; empty: audio_channel of config.cfg
  std::string channel;
};

// Parses the arguments; throws std::invalid_argument with a message for the
// user on a bad command line.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The text of --help.
std::string usage_text(const std::string& program);

// The station's version: the executable's base name up to its first "."
// (Halvik.2.exe gives Halvik).
std::string version_from_program(const std::string& program);

}  // namespace halvik
