#pragma once

#include <filesystem>
#include <string_view>

namespace halvik {

// The folder `name` that ships with the program (the GUI pages "gui", the
// "examples"), looked up where an installation puts it: in share/halvik
// beside the executable's bin folder (an installed package), beside the
// executable itself, and last in the source tree the program was built from.
// The first that exists wins; when none does, the installed place is returned,
// so a message about it names where it belongs.
std::filesystem::path shipped_folder(std::string_view name);

}  // namespace halvik
