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

struct Station;

// The title of the user warnings about tones.cfg.
inline constexpr std::string_view kTonesWarningTitle = "tones.cfg warning";

// The section lines (lines starting with "[", trimmed) that occur more than
// once in `text`, each once, in order of first occurrence.
std::vector<std::string> repeated_section_lines(std::string_view text);

// Reads tones.cfg from the working directory: warns about every repeated
// section line, parses it, prints "Successfully retrieved local tone info at
// ...". Nothing (after printing the failure) when it is missing, unreadable
// or rejected by the dialect.
std::optional<ToneFile> read_local_tonefile(Station& station);

// Where every reload takes its tone file from: the station's tone file
// source when one is set (a remote source falls back to the local read by
// itself), else read_local_tonefile.
std::optional<ToneFile> readtonefile(Station& station);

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

// The reload: compares with the previous tone file, waits up to 120 s for
// active alerts to end, then puts new tone tables in force as a whole.
// Failures are printed; the tables in force then stay.
void readtones(Station& station);

// After `delay` seconds puts the full pattern of `toneset` back as its active
// pattern in the unit in force; nothing when that unit has no such tone set.
void reset_tones(Station& station, Number delay, const std::string& toneset);

// The start-up warning about repeated Descriptions among the tone sets in force.
void warn_duplicate_descriptions(Station& station);

}  // namespace halvik
