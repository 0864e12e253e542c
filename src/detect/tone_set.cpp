/*
 * Maps a tone set's `type` key or section name to its kind, cleans descriptions for shell use, and
 * turns lengths in seconds into detection patterns of one entry per 0.2 s block. The kKindNames
 * table is the one source that tone_kind_of, tone_kind_name and tone_kind_names all read, so a
 * kind added there is parsed, named and listed in messages together. full_pattern converts each
 * length with pattern_entries and checks the total against kHistoryLength before building
 * anything; suppressed_pattern then copies only the length of the result.
 */
#include "detect/tone_set.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/text.h"
#include "base/text_form.h"

namespace halvik {

bool is_long_tone_name(std::string_view name) {
  // Any substring counts in any case: "LongTone", "LONG" and "Belongs" all name a long tone.
  return lowercase(name).find("long") != std::string::npos;
}

namespace {

constexpr std::pair<ToneKind, std::string_view> kKindNames[] = {
    {ToneKind::two_tone, "twotone"}, {ToneKind::long_tone, "longtone"}, {ToneKind::hilow, "hilow"},
    {ToneKind::pulsed, "pulsed"},    {ToneKind::selcall, "selcall"},    {ToneKind::dtmf, "dtmf"},
};

}  // namespace

std::optional<ToneKind> tone_kind_of(std::string_view type, std::string_view name) {
  // Without a type the table is not consulted; only two-tone or long-tone can come from a name.
  if (type.empty()) return is_long_tone_name(name) ? ToneKind::long_tone : ToneKind::two_tone;
  const std::string lower = lowercase(type);
  for (const auto& [kind, kind_name] : kKindNames)
    if (lower == kind_name) return kind;
  return std::nullopt;
}

std::string_view tone_kind_name(ToneKind kind) {
  for (const auto& [k, kind_name] : kKindNames)
    if (k == kind) return kind_name;
  return "";
}

std::string tone_kind_names() {
  std::string names;
  for (const auto& [kind, kind_name] : kKindNames)
    names += (names.empty() ? "" : ", ") + std::string(kind_name);
  return names;
}

bool has_block_pattern(ToneKind kind) {
  return kind == ToneKind::two_tone || kind == ToneKind::long_tone;
}

std::string sanitize_description(std::string_view description) {
  // Besides the path and field separators, every character with a meaning
  // to the shell: a Description is placed into shell commands.
  static constexpr std::string_view kReplaced = ".!,;:$%^&*|()?/\\<>`\"'";
  std::string out(description);
  for (char& c : out) {
    if (kReplaced.find(c) != std::string_view::npos)
      c = '_';
    else if (c == '\t' || c == '\r' || c == '\n')
      c = ' ';
  }
  return out;
}

double pattern_entries(double seconds) {
  // nearbyint rounds in the default mode: to nearest, ties to even.
  const double entries = std::nearbyint(seconds / 0.2);
  if (!std::isfinite(entries))
    throw PatternError("a length of " + double_text(seconds) + " s is not a usable duration");
  // A negative length yields an empty run instead of an error.
  return entries < 0 ? 0 : entries;
}

namespace {

void append_run(Pattern& pattern, double value, double entries) {
  // `entries` is already a whole, non-negative number here, so the cast loses nothing.
  pattern.insert(pattern.end(), static_cast<size_t>(entries), value);
}

}  // namespace

Pattern full_pattern(const ToneSet& set) {
  if (!has_block_pattern(set.kind)) return Pattern{kSuppressedEntry};
  Pattern pattern;
  if (set.long_tone) {
    append_run(pattern, set.longtone, pattern_entries(set.longtonelength));
    return pattern;
  }
  const double a = pattern_entries(set.atonelength);
  const double gap = pattern_entries(set.gaplength);
  const double b = pattern_entries(set.btonelength);
  // Checked before anything is built, so a huge gap costs nothing.
  const double total = a + gap + b;
  // For example Atonelength 6, gaplength 0 and Btonelength 3 give 30 + 0 + 15 = 45 entries, more
  // than 40, so it throws. The min keeps the cast to long long in range for huge totals.
  if (total > double(kHistoryLength))
    throw PatternError(
        "its pattern would have " + std::to_string(static_cast<long long>(std::min(total, 1e18))) +
        " entries (Atonelength " + double_text(set.atonelength) + ", gaplength " +
        double_text(set.gaplength) + ", Btonelength " + double_text(set.btonelength) +
        "), more than the " + std::to_string(kHistoryLength) + " blocks of the frequency history");
  append_run(pattern, set.atone, a);
  append_run(pattern, kGapMarker, gap);
  append_run(pattern, set.btone, b);
  return pattern;
}

Pattern suppressed_pattern(const Pattern& full) {
  // Same length as `full`, so the pattern still spans the same blocks.
  return Pattern(full.size(), kSuppressedEntry);
}

}  // namespace halvik
