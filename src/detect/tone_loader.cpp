/*
 * Reads tone sets out of a parsed tone file and turns them into the station's tables. The
 * kToneSetFields table drives read_fields, which fills one ToneSet per section; its `type` row
 * comes first because every kind-specific row asks the kind that `type` gives. read_tone_set
 * settles the kind and checks the short-tone kinds' values. build_tone_tables runs it over every
 * section in file order and keeps the sets that pass, turning each refusal into a warning line.
 * Apart from this, repeated_section_lines scans raw text for section headers written twice, and
 * same_tone_file compares two parsed files value by value.
 */
#include "detect/tone_loader.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "audio/audio_format.h"
#include "base/local_time.h"
#include "base/logger.h"
#include "base/settings_table.h"
#include "base/text.h"
#include "base/text_form.h"
#include "detect/selcall_tables.h"

namespace halvik {

namespace {

// Whether a set is of kind K, read from its `type` key (a row before every
// row that asks) or, without one, its name.
template <ToneKind K>
bool of_kind(const ToneSet& t) {
  // An unknown `type` (or name) gives no kind, so the set matches no kind and none of the
  // kind-only rows below are read for it.
  return tone_kind_of(t.type, t.name) == K;
}
// Named so that the rows of one kind share a single predicate.
constexpr auto long_tone_set = of_kind<ToneKind::long_tone>;
constexpr auto two_tone_set = of_kind<ToneKind::two_tone>;
// Lower-cases `type` so that the kind lookup does not depend on how the key was written.
std::string lowered(std::string text) {
  return lowercase(text);
}
std::string sanitized(std::string description) {
  return sanitize_description(description);
}

using K = FieldKind;

// The keys of a tone set's section, in the order they are read. Defaults are
// ToneSet's own; the tone sets are only read here, never stored.
const SettingField<ToneSet> kToneSetFields[] = {
    // First: the rows below read the kind it gives.
    {.key = "type", .kind = K::text, .member = &ToneSet::type, .adjust = lowered},
    {.key = "description",
     .kind = K::text,
     .member = &ToneSet::description,
     .required = true,
     .adjust = sanitized},
    {.key = "longtone",
     .kind = K::number,
     .member = &ToneSet::longtone,
     .required = true,
     .applies = long_tone_set},
    {.key = "longtonelength",
     .kind = K::number,
     .member = &ToneSet::longtonelength,
     .clamp = {{0.2, 8}},
     .applies = long_tone_set},
    {.key = "atone",
     .kind = K::number,
     .member = &ToneSet::atone,
     .required = true,
     .applies = two_tone_set},
    {.key = "atonelength",
     .kind = K::number,
     .member = &ToneSet::atonelength,
     .clamp = {{0.2, 4}},
     .applies = two_tone_set},
    {.key = "gaplength", .kind = K::number, .member = &ToneSet::gaplength, .applies = two_tone_set},
    {.key = "btone",
     .kind = K::number,
     .member = &ToneSet::btone,
     .required = true,
     .applies = two_tone_set},
    {.key = "btonelength",
     .kind = K::number,
     .member = &ToneSet::btonelength,
     .clamp = {{0.2, 4}},
     .applies = two_tone_set},
    {.key = "hitone",
     .kind = K::number,
     .member = &ToneSet::hitone,
     .required = true,
     .applies = of_kind<ToneKind::hilow>},
    {.key = "lowtone",
     .kind = K::number,
     .member = &ToneSet::lowtone,
     .required = true,
     .applies = of_kind<ToneKind::hilow>},
    {.key = "hilow_seconds",
     .kind = K::number,
     .member = &ToneSet::hilow_seconds,
     .required = true,
     .applies = of_kind<ToneKind::hilow>},
    {.key = "hilow_period",
     .kind = K::number,
     .member = &ToneSet::hilow_period,
     .applies = of_kind<ToneKind::hilow>},
    {.key = "pulsetone",
     .kind = K::number,
     .member = &ToneSet::pulsetone,
     .required = true,
     .applies = of_kind<ToneKind::pulsed>},
    {.key = "pulse_on",
     .kind = K::number,
     .member = &ToneSet::pulse_on,
     .required = true,
     .applies = of_kind<ToneKind::pulsed>},
    {.key = "pulse_off",
     .kind = K::number,
     .member = &ToneSet::pulse_off,
     .required = true,
     .applies = of_kind<ToneKind::pulsed>},
    {.key = "pulse_count",
     .kind = K::integer,
     .member = &ToneSet::pulse_count,
     .required = true,
     .applies = of_kind<ToneKind::pulsed>},
    {.key = "selcall_standard",
     .kind = K::text,
     .member = &ToneSet::selcall_standard,
     .required = true,
     .applies = of_kind<ToneKind::selcall>},
    {.key = "selcall",
     .kind = K::text,
     .member = &ToneSet::selcall,
     .required = true,
     .applies = of_kind<ToneKind::selcall>},
    {.key = "dtmf",
     .kind = K::text,
     .member = &ToneSet::dtmf,
     .required = true,
     .applies = of_kind<ToneKind::dtmf>},
    {.key = "exclude_from",
     .kind = K::text,
     .member = &ToneSet::exclude_from,
     .empty_is_default = true},
    {.key = "exclude_to",
     .kind = K::text,
     .member = &ToneSet::exclude_to,
     .empty_is_default = true},
    {.key = "ignore_after", .kind = K::number, .member = &ToneSet::ignore_after},
    {.key = "alert_command", .kind = K::text, .member = &ToneSet::alert_command},
    {.key = "post_email_command", .kind = K::text, .member = &ToneSet::post_email_command},
    {.key = "playback_during_record",
     .kind = K::integer,
     .member = &ToneSet::playback_during_record},
    {.key = "record_delay", .kind = K::kept_number, .member = &ToneSet::record_delay},
    {.key = "email_body", .kind = K::text, .member = &ToneSet::email_body},
    {.key = "email_subject",
     .kind = K::text,
     .member = &ToneSet::email_subject,
     .empty_is_default = true},
    {.key = "record_seconds",
     .kind = K::number,
     .member = &ToneSet::record_seconds,
     .clamp = {{0, 120}}},
    {.key = "tone_tolerance",
     .kind = K::number,
     .member = &ToneSet::tone_tolerance,
     .clamp = {{0.01, 0.1}}},
    {.key = "release_time",
     .kind = K::number,
     .member = &ToneSet::release_time,
     .clamp = {{0, 15}}},
    {.key = "kelo_tone_id", .kind = K::text, .member = &ToneSet::kelo_tone_id},
    {.key = "mp3_emails", .kind = K::text, .member = &ToneSet::mp3_emails},
    {.key = "amr_emails", .kind = K::text, .member = &ToneSet::amr_emails},
    {.key = "text_emails", .kind = K::text, .member = &ToneSet::text_emails},
    {.key = "text_email_send", .kind = K::text, .member = &ToneSet::text_email_send},
    {.key = "exclude_emails", .kind = K::text, .member = &ToneSet::exclude_emails},
};

// The keys of a section as fetched: its own and DEFAULT's, in lower case.
std::set<std::string> keys_of(const SettingsFile& f, const std::string& section) {
  // Both sources go into one set, so a key that a section overrides from DEFAULT is listed once.
  std::set<std::string> keys;
  for (const auto& [k, v] : f.entries(section)) keys.insert(k);
  for (const auto& [k, v] : f.defaults()) keys.insert(k);
  return keys;
}

}  // namespace

// Works on the raw text, so a header that appears twice is still seen. For example,
// "[A]\n[B]\n[A]\n[A]" counts [A] three times and [B] once, and returns just "[A]".
std::vector<std::string> repeated_section_lines(std::string_view text) {
  // Without stripping the UTF-8 byte order mark, a header on the first line would not start with
  // '[' and would be missed.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
    text.remove_prefix(kByteOrderMark.size());
  // Each section line once, in order of first occurrence, with its count.
  std::vector<std::pair<std::string, int>> counted;
  std::map<std::string, size_t> position;
  for (std::string_view line : split_lines(text)) {
    // Only lines whose first character is '[' count; an indented header is not seen as one.
    if (line.empty() || line[0] != '[') continue;
    // Trimming makes "[A]" and "[A]  " the same header.
    const std::string section(trim(line));
    // position maps a header to its slot in `counted`; try_emplace adds it only the first time, so
    // `counted` keeps the order of first occurrence.
    auto [it, first] = position.try_emplace(section, counted.size());
    if (first)
      counted.emplace_back(section, 1);
    else
      ++counted[it->second].second;
  }
  std::vector<std::string> repeated;
  for (const auto& [section, count] : counted)
    if (count > 1) repeated.push_back(section);
  return repeated;
}

namespace {

// Every value of a file as fetched, sections by name and keys in lower case;
// the DEFAULT section, as stored, under the empty name no section can have. Fetching every value
// (not only until a first difference) makes a value that cannot be fetched
// fail the reload at once, whatever the file is compared with.
using FetchedFile = std::map<std::string, std::map<std::string, std::string>>;

// Each section's keys include those inherited from DEFAULT, fetched through get, so a changed
// default shows up in every section that uses it. Any value that get cannot fetch throws here.
FetchedFile fetched(const SettingsFile& f) {
  FetchedFile out;
  // DEFAULT's own stored values, so a change to an unused default still counts as a difference.
  out[""] = std::map<std::string, std::string>(f.defaults().begin(), f.defaults().end());
  for (const auto& section : f.sections()) {
    auto& values = out[section];
    for (const auto& key : keys_of(f, section)) values[key] = f.get(section, key);
  }
  return out;
}

}  // namespace

// Both files are fetched in full and compared as sorted maps. Section and key order in the text
// make no difference, but names, keys and values must all match.
bool same_tone_file(const SettingsFile& a, const SettingsFile& b) {
  const FetchedFile fa = fetched(a);
  return fa == fetched(b);
}

namespace {

// Refuses a frequency the station cannot hear: not above 0 or not below half
// the sample rate (also one that is not a finite number).
void check_frequency(const ToneSet& t, const char* key, double hz) {
  // The test is written as a negation so that NaN, for which every comparison is false, is refused
  // as well.
  if (!(hz > 0 && hz < kSampleRate / 2.0))
    throw ToneSetRefused(t.name, t.description,
                         std::string(key) + " = " + double_text(hz) +
                             " is not a frequency the station hears (above 0 and below " +
                             double_text(kSampleRate / 2.0) + " Hz)");
}

void check_length(const ToneSet& t, const char* key, double seconds) {
  // NaN fails the `> 0`, and infinity fails isfinite.
  if (!(seconds > 0 && std::isfinite(seconds)))
    throw ToneSetRefused(t.name, t.description,
                         std::string(key) + " = " + double_text(seconds) +
                             " is not a length: it must be more than 0 seconds");
}

// The values of the kinds the short-tone detector hears, checked and brought
// into their one written form; throws ToneSetRefused for the first problem.
void check_short_tone_set(ToneSet& t) {
  // Two-tone and long-tone sets are not checked here.
  switch (t.kind) {
    case ToneKind::two_tone:
    case ToneKind::long_tone:
      return;
    case ToneKind::hilow:
      check_frequency(t, "Hitone", t.hitone);
      check_frequency(t, "Lowtone", t.lowtone);
      check_length(t, "hilow_seconds", t.hilow_seconds);
      check_length(t, "hilow_period", t.hilow_period);
      return;
    case ToneKind::pulsed:
      check_frequency(t, "Pulsetone", t.pulsetone);
      check_length(t, "pulse_on", t.pulse_on);
      check_length(t, "pulse_off", t.pulse_off);
      if (t.pulse_count < 1)
        throw ToneSetRefused(t.name, t.description,
                             "pulse_count = " + std::to_string(t.pulse_count) +
                                 " is not a count: it must be 1 or more");
      return;
    case ToneKind::selcall: {
      const auto standard = selcall_standard_named(t.selcall_standard);
      if (!standard)
        throw ToneSetRefused(t.name, t.description,
                             "selcall_standard \"" + t.selcall_standard + "\" is not one of " +
                                 selcall_standard_names());
      // Stores the table's own name, so every spelling the lookup accepts is kept in one form.
      t.selcall_standard = std::string(selcall_table(*standard).name);
      if (auto problem = selcall_digits_problem(t.selcall))
        throw ToneSetRefused(t.name, t.description, "selcall: " + *problem);
      return;
    }
    case ToneKind::dtmf:
      if (auto problem = dtmf_digits_problem(t.dtmf))
        throw ToneSetRefused(t.name, t.description, "dtmf: " + *problem);
      // Runs after the digits check; lower-case a to d become upper case, so "12ab" is stored as
      // "12AB".
      for (char& c : t.dtmf)
        if (c >= 'a' && c <= 'd') c = static_cast<char>(c - 'a' + 'A');
      return;
  }
}

}  // namespace

// what() carries the name and the problem. The description and problem are also kept separately so
// that build_tone_tables can write its own warning line.
ToneSetRefused::ToneSetRefused(const std::string& name, std::string description_,
                               std::string problem_)
    : SettingsError("tone set " + name + ": " + problem_),
      description(std::move(description_)),
      problem(std::move(problem_)) {}

// Fills the set from its section, turns a missing required key into an error that depends on the
// kind, then settles the kind and checks the short-tone values.
ToneSet read_tone_set(const SettingsFile& f, const std::string& name) {
  ToneSet t;
  t.name = name;
  try {
    read_fields(f, name, kToneSetFields, t);
  } catch (const RequiredFieldError& e) {
    const auto kind = tone_kind_of(t.type, name);
    // For these kinds the error is a plain SettingsError, not a ToneSetRefused, so
    // build_tone_tables does not catch it and the whole load fails. The only required text row
    // that applies to them is description, hence the message.
    if (kind && has_block_pattern(*kind)) {
      if (e.kind == K::text)
        throw SettingsError("tone set " + name + ": required key Description is missing (" +
                            e.what() + ")");
      throw SettingsError("tone set " + name + ": required key " + e.key +
                          " is missing or not a number (" + e.what() + ")");
    }
    // Other known kinds are only refused, so just this set is skipped. With no kind at all,
    // control falls through to the type refusal below.
    if (kind)
      throw ToneSetRefused(name, t.description,
                           "required key " + e.key +
                               (e.kind == K::text ? " is missing" : " is missing or not a number"));
  }
  // Read again because `type` may have been filled before read_fields threw.
  const auto kind = tone_kind_of(t.type, name);
  if (!kind)
    throw ToneSetRefused(
        name, t.description,
        "type = " + t.type + " is not a kind of tone set (" + tone_kind_names() + ")");
  t.kind = *kind;
  // The flag mirrors the kind.
  t.long_tone = t.kind == ToneKind::long_tone;
  check_short_tone_set(t);
  return t;
}

// Each set that is refused or fails its pattern is skipped with one warning line, and the others
// still load. Any other exception leaves this function.
BuiltTones build_tone_tables(const ToneFile& file) {
  BuiltTones built;
  std::vector<ToneSet> sets;
  for (const auto& name : file.names) {
    ToneSet set;
    try {
      set = read_tone_set(file.parsed, name);
    } catch (const ToneSetRefused& e) {
      built.refused.push_back(std::string(kTonesWarningTitle) + " - tone set " + name +
                              (e.description.empty() ? "" : " (" + e.description + ")") +
                              " is not loaded: " + e.problem);
      continue;
    }
    try {
      // Called only for its check: a PatternError refuses the set.
      full_pattern(set);
    } catch (const PatternError& e) {
      built.refused.push_back(std::string(kTonesWarningTitle) + " - tone set " + name + " (" +
                              set.description + ") is not loaded: " + e.what());
      continue;
    }
    sets.push_back(std::move(set));
  }
  // The tables are built from the surviving sets only, in file order.
  built.tables = ToneTables::build(std::move(sets));
  return built;
}

}  // namespace halvik
