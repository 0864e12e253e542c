#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/settings_file.h"

namespace halvik {

// The tone editor's JSON form of a tone file: one member per section, named
// by the tone set name, each an object of field to value.

// The raw view of `file`: sections in file order, DEFAULT left out, keys in
// lower case, every value as stored (no "%" expansion), as JSON text.
std::string tone_sections_json(const SettingsFile& file);

// Builds the tone file the editor saves from its JSON text: sections
// "Tone<n>" by ascending n, then "Longtone<n>" by ascending n, each with its
// fields in the order given under their lower-cased names, strings as they
// are and numbers in their text form (0.6, 1000). `print_line` receives what
// the save reports: the data as one line, then for every field the section
// name, the field name, and the field name with its text.
//
// Throws (std::invalid_argument, nlohmann's parse errors or SettingsError),
// before anything is built, for data that is not a JSON object of objects, a
// section name that is not "Tone<n>" with n below 500 or "Longtone<n>"
// written plainly (so Tone07, tone7 and Tone600 are refused), a name given
// twice, a value that is not a string or number, or one the settings file
// refuses (a "%" outside "%%" or a "%(name)s" reference).
SettingsFile tone_file_from_json(std::string_view data,
                                 const std::function<void(const std::string&)>& print_line = {});

}  // namespace halvik
