#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  using halvik::CommandLine;
  CommandLine command_line;
  try {
    command_line = halvik::parse_command_line(std::vector<std::string>(argv, argv + argc));
  } catch (const std::invalid_argument& e) {
    std::cerr << "halvik: " << e.what() << "\nTry 'halvik --help'.\n";
    return 2;
  }
  switch (command_line.mode) {
    case CommandLine::Mode::help:
      std::cout << halvik::usage_text(command_line.program);
      return 0;
    case CommandLine::Mode::analyze:
    case CommandLine::Mode::test_mail:
      std::cerr << "halvik: not available in this build\n";
      return 1;
    case CommandLine::Mode::run:
      break;
  }
  return halvik::run_station(command_line);
}
