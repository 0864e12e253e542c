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

// A tone set of a kind the short-tone detector hears (hilow, pulsed, selcall,
// dtmf), or with an unknown `type`, that cannot be loaded: a required key
// missing or unreadable, an unknown type or selcall standard, digits outside
// the kind's keys, a frequency the station cannot hear, a length or count
// that is not positive. The other tone sets of the file load all the same.
struct ToneSetRefused : SettingsError {
  ToneSetRefused(const std::string& name, std::string description, std::string problem);
  std::string description;  // as far as read; empty when not
  std::string problem;      // what is wrong, without the set's name
};

// One tone set of the file with defaults and clamps applied; the section's
// `type` key, or without one its name, gives its kind. Throws SettingsError
// when a required key of a two-tone or long-tone set (Description; Atone and
// Btone, or Longtone) is missing or not a number, and ToneSetRefused for a
// set of another kind that cannot be loaded.
ToneSet read_tone_set(const SettingsFile& file, const std::string& name);

// The tone tables of a tone file. A tone set that ToneSetRefused refuses, or
// whose pattern cannot be used (longer than the frequency history), is left
// out and named in `refused`, one line each; the others are loaded. Throws
// the SettingsError of read_tone_set otherwise.
struct BuiltTones {
  std::shared_ptr<const ToneTables> tables;
  std::vector<std::string> refused;  // one message line per refused tone set
};
BuiltTones build_tone_tables(const ToneFile& file);

}  // namespace halvik
