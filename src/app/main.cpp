/*
 * Parses the command line, then hands over to one of the one-shot modes (help, version, analysis,
 * discovery, test mail, device listing), each returning its exit status, or runs the station. A
 * bad command line exits with status 2; a failed device listing or a config problem before the
 * test mail exits with 1.
 */
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/startup.h"
#include "audio/portaudio_backend.h"
#include "base/config.h"
#include "detect/analyze.h"
#include "detect/discovery_report.h"
#include "notify/test_mail.h"
#include "station/station.h"

namespace {

// Prints the devices of the sound system the station uses, so an operator can
// pick `input_device_index` and `output_device_index`.
int list_devices() {
  try {
    auto devices = halvik::list_portaudio_devices();
    // A device's number is its position in the list; a device with both inputs and outputs is
    // printed on two lines with the same number.
    for (size_t i = 0; i < devices.size(); ++i) {
      if (devices[i].max_input_channels > 0)
        std::cout << "input\t" << i << "\t" << devices[i].name << "\n";
      if (devices[i].max_output_channels > 0)
        std::cout << "output\t" << i << "\t" << devices[i].name << "\n";
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "halvik: cannot list the sound devices: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using halvik::CommandLine;
  CommandLine command_line;
  try {
    command_line = halvik::parse_command_line(std::vector<std::string>(argv, argv + argc));
  } catch (const std::invalid_argument& e) {
    std::cerr << "halvik: " << e.what() << "\nTry 'halvik --help'.\n";
    return 2;
  }
  // The working directory is resolved before the switch, so --workdir applies to analysis,
  // discovery and the test mail; help and version ignore it.
  const std::filesystem::path workdir = command_line.workdir.empty()
                                            ? std::filesystem::current_path()
                                            : std::filesystem::path(command_line.workdir);
  switch (command_line.mode) {
    case CommandLine::Mode::help:
      std::cout << halvik::usage_text(command_line.program);
      return 0;
    case CommandLine::Mode::version:
      std::cout << "halvik " << HALVIK_VERSION << "\n";
      return 0;
    case CommandLine::Mode::analyze:
      return halvik::run_analyze(workdir, command_line.analyze_file, command_line.verbose,
                                 command_line.channel);
    case CommandLine::Mode::discover:
      return halvik::run_discover(workdir, command_line.discover_file,
                                  {.json = command_line.json,
                                   .write_tones = command_line.write_tones,
                                   .force = command_line.force,
                                   .channel = command_line.channel},
                                  std::cout, std::cerr);
    case CommandLine::Mode::test_mail: {
      // The test mail needs only the mail settings, so config.cfg is read into a station object
      // that is not run; a problem loading the file stops before any mail is sent.
      halvik::Station station(workdir);
      halvik::ConfigLoad load = halvik::read_config(station.path("config.cfg"));
      if (load.problem) {
        std::cerr << "halvik: " << *load.problem << "\n";
        return 1;
      }
      station.settings.replace(load.config);
      return halvik::run_test_mail(station.mail_context(), command_line.test_mail_to);
    }
    case CommandLine::Mode::list_devices:
      return list_devices();
    case CommandLine::Mode::run:
      break;
  }
  // Run mode falls out of the switch, so the station's start-up receives the whole command line,
  // --gui and --audio-file included.
  return halvik::run_station(command_line);
}
