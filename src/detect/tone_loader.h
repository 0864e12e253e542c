#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/number.h"
#include "base/settings_file.h"
#include "detect/tone_file.h"
#include "detect/tone_tables.h"

namespace halvik {

// The title of the user warnings about tones.cfg.
inline constexpr std::string_view kTonesWarningTitle = "tones.cfg warning";

// The section lines (lines starting with "[", trimmed) that occur more than
// once in `text`, each once, in order of first occurrence.
std::vector<std::string> repeated_section_lines(std::string_view text);

// True when the two files have the same sections, each with the same keys
// and the same values as fetched (the DEFAULT keys included); order,
// comments, blank lines and key case do not count. Throws SettingsError when
// a value cannot be fetched.
bool same_tone_file(const SettingsFile& a, const SettingsFile& b);

// One tone set of the file with defaults and clamps applied. Throws when a
// required key (Description; Atone and Btone, or Longtone) is missing or not
// a number.
ToneSet read_tone_set(const SettingsFile& file, const std::string& name);

// The tone tables of a tone file. A tone set whose pattern cannot be used
// (longer than the frequency history) is left out and named in `refused`;
// the others are loaded. Throws as read_tone_set does.
struct BuiltTones {
  std::shared_ptr<const ToneTables> tables;
  std::vector<std::string> refused;  // one message line per refused tone set
};
BuiltTones build_tone_tables(const ToneFile& file);

}  // namespace halvik
