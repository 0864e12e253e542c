#include "detect/tone_loader.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "base/local_time.h"
#include "base/logger.h"
#include "base/settings_table.h"
#include "base/text.h"
#include "base/text_form.h"

namespace halvik {

namespace {

bool long_tone_set(const ToneSet& t) {
  return t.long_tone;
}
bool two_tone_set(const ToneSet& t) {
  return !t.long_tone;
}
std::string sanitized(std::string description) {
  return sanitize_description(description);
}

using K = FieldKind;

// The keys of a tone set's section, in the order they are read. Defaults are
// ToneSet's own; the tone sets are only read here, never stored.
const SettingField<ToneSet> kToneSetFields[] = {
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
  std::set<std::string> keys;
  for (const auto& [k, v] : f.entries(section)) keys.insert(k);
  for (const auto& [k, v] : f.defaults()) keys.insert(k);
  return keys;
}

}  // namespace

std::vector<std::string> repeated_section_lines(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
    text.remove_prefix(kByteOrderMark.size());
  // Each section line once, in order of first occurrence, with its count.
  std::vector<std::pair<std::string, int>> counted;
  std::map<std::string, size_t> position;
  for (std::string_view line : split_lines(text)) {
    if (line.empty() || line[0] != '[') continue;
    const std::string section(trim(line));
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

FetchedFile fetched(const SettingsFile& f) {
  FetchedFile out;
  out[""] = std::map<std::string, std::string>(f.defaults().begin(), f.defaults().end());
  for (const auto& section : f.sections()) {
    auto& values = out[section];
    for (const auto& key : keys_of(f, section)) values[key] = f.get(section, key);
  }
  return out;
}

}  // namespace

bool same_tone_file(const SettingsFile& a, const SettingsFile& b) {
  const FetchedFile fa = fetched(a);
  return fa == fetched(b);
}

ToneSet read_tone_set(const SettingsFile& f, const std::string& name) {
  ToneSet t;
  t.name = name;
  t.long_tone = is_long_tone_name(name);
  try {
    read_fields(f, name, kToneSetFields, t);
  } catch (const RequiredFieldError& e) {
    if (e.kind == K::text)
      throw SettingsError("tone set " + name + ": required key Description is missing (" +
                          e.what() + ")");
    throw SettingsError("tone set " + name + ": required key " + e.key +
                        " is missing or not a number (" + e.what() + ")");
  }
  return t;
}

BuiltTones build_tone_tables(const ToneFile& file) {
  BuiltTones built;
  std::vector<ToneSet> sets;
  for (const auto& name : file.names) {
    ToneSet set = read_tone_set(file.parsed, name);
    try {
      full_pattern(set);
    } catch (const PatternError& e) {
      built.refused.push_back(std::string(kTonesWarningTitle) + " - tone set " + name + " (" +
                              set.description + ") is not loaded: " + e.what());
      continue;
    }
    sets.push_back(std::move(set));
  }
  built.tables = ToneTables::build(std::move(sets));
  return built;
}

}  // namespace halvik
