#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace halvik::test {

// What a child process was handed by the process that started it.
struct ChildView {
  std::string descriptors;  // its open descriptors beyond 0-2, as " 5 7"; "" when none
  bool sigpipe_ignored = false;
  std::string line;  // the whole report, for messages
};

// A command for /bin/sh -c that writes into `report` what the shell running
// it was handed: its open descriptors beyond 0-2 and its ignored signals.
std::string child_view_command(const std::filesystem::path& report);

// Waits (generously) until `report` holds a whole line; "" when it never does.
std::string wait_for_line(const std::filesystem::path& file);

// Waits for the report of `child_view_command`; nullopt when none came.
std::optional<ChildView> wait_for_child_view(const std::filesystem::path& report);

}  // namespace halvik::test
