#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/number.h"

namespace halvik {

// The number of blocks the frequency history holds, and so the longest
// pattern the detector can compare.
inline constexpr size_t kHistoryLength = 40;

// The gap marker of a pattern: accepts any block but the empty start of the history.
inline constexpr double kGapMarker = 0.001;
// Every entry of a suppressed pattern.
inline constexpr double kSuppressedEntry = 10000;

// A detection pattern: one expected frequency per block, oldest first.
using Pattern = std::vector<double>;

// The kind of a tone set, chosen by its `type` key. Two-tone and long-tone
// sets are heard by the block detector (their patterns); the others by the
// short-tone detector.
enum class ToneKind { two_tone, long_tone, hilow, pulsed, selcall, dtmf };

// One tone set of tones.cfg with defaults applied and values clamped.
struct ToneSet {
  std::string name;  // section name
  ToneKind kind = ToneKind::two_tone;
  // Of the two kinds the block detector hears, whether this is the long tone;
  // false for every other kind. full_pattern() goes by it for those two.
  bool long_tone = false;
  std::string description;  // sanitised
  std::string type;         // the `type` key as written, lower case; empty when missing

  // Two-tone sets.
  double atone = 0;
  double atonelength = 0.6;
  double gaplength = 0;
  double btone = 0;
  double btonelength = 0.6;
  // Long-tone sets.
  double longtone = 0;
  double longtonelength = 6;
  // Hi-low sets: two tones alternating, each `hilow_period` long, for
  // `hilow_seconds` at least.
  double hitone = 0;
  double lowtone = 0;
  double hilow_seconds = 0;
  double hilow_period = 0.25;
  // Pulsed sets: `pulse_count` pulses of one tone, `pulse_on` long, apart by
  // `pulse_off`.
  double pulsetone = 0;
  double pulse_on = 0;
  double pulse_off = 0;
  long long pulse_count = 0;
  // Five-tone selective calls: the standard's name in upper case (ZVEI1, CCIR,
  // ...; see detect/selcall_tables.h) and the call's digits 0-9.
  std::string selcall_standard;
  std::string selcall;
  // DTMF sets: the keys, 0-9, A-D (upper case), * and #.
  std::string dtmf;

  std::string exclude_from = "00:00";
  std::string exclude_to = "00:00";
  double ignore_after = -1;
  std::string alert_command;
  std::string post_email_command;
  long long playback_during_record = 0;
  Number record_delay{0LL};  // logged in its plain text form: 0 while it holds the default
  std::string email_body;
  std::string email_subject = "[d] Page Received at [t]";
  double record_seconds = 15;
  double tone_tolerance = 0.02;
  double release_time = 0;
  std::string kelo_tone_id;
  std::string mp3_emails;
  std::string amr_emails;
  std::string text_emails;
  std::string text_email_send = "before record";
  std::string exclude_emails;

  friend bool operator==(const ToneSet&, const ToneSet&) = default;
};

// A tone set whose pattern cannot be built: a length that is not a finite
// number, or more entries than the frequency history holds.
class PatternError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A tone set whose name, in lower case, contains "long" holds one long tone.
bool is_long_tone_name(std::string_view name);

// The kind a `type` value names (twotone, longtone, hilow, pulsed, selcall,
// dtmf; any case); without a type (empty) the kind the section name gives
// (is_long_tone_name). nullopt for an unknown type.
std::optional<ToneKind> tone_kind_of(std::string_view type, std::string_view name);

// The `type` value of a kind: "twotone", "longtone", "hilow", ...
std::string_view tone_kind_name(ToneKind kind);
// Every `type` value, comma separated, for messages.
std::string tone_kind_names();

// Whether the block detector hears sets of `kind` by a pattern: two-tone and
// long-tone sets.
bool has_block_pattern(ToneKind kind);

// Replaces each of .!,;:$%^&*|()?/\<> and the quotes `"' by "_", then tab,
// CR and LF by a space.
std::string sanitize_description(std::string_view description);

// The number of pattern entries for `seconds`: seconds / 0.2 rounded to the
// nearest whole number, ties to even; 0 for a negative result. Throws
// PatternError when it is not a finite number.
double pattern_entries(double seconds);

// The full pattern of a tone set: A run, gap markers and B run, or the long
// tone's run. Throws PatternError when it cannot be built or would be longer
// than the frequency history. A set of a kind without a block pattern gets
// one entry of kSuppressedEntry, which no block matches: the block detector
// passes over it, suppressed or not.
Pattern full_pattern(const ToneSet& set);

// As many entries as `full`, every one 10000: never matches a real block.
Pattern suppressed_pattern(const Pattern& full);

}  // namespace halvik
