#include "detect/tone_loader.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "base/local_time.h"
#include "base/logger.h"
#include "base/text_form.h"
#include "detect/station.h"

namespace halvik {

namespace {

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + file.string());
  return text.str();
}

// Optional values: a missing or unreadable one takes its default.
double optional_number(const SettingsFile& f, const std::string& s, std::string_view key,
                       double fallback) {
  try {
    return f.get_double(s, key);
  } catch (const SettingsError&) {
    return fallback;
  }
}
std::string optional_text(const SettingsFile& f, const std::string& s, std::string_view key,
                          std::string fallback) {
  try {
    return f.get(s, key);
  } catch (const SettingsError&) {
    return fallback;
  }
}
std::string optional_nonempty_text(const SettingsFile& f, const std::string& s,
                                   std::string_view key, std::string fallback) {
  std::string value = optional_text(f, s, key, fallback);
  return value.empty() ? fallback : value;
}
double clamped(double value, double low, double high) {
  if (value < low) return low;
  if (value > high) return high;
  return value;
}

// Required values name the tone set in their failure.
double required_number(const SettingsFile& f, const std::string& s, std::string_view key) {
  try {
    return f.get_double(s, key);
  } catch (const SettingsError& e) {
    throw SettingsError("tone set " + s + ": required key " + std::string(key) +
                        " is missing or not a number (" + e.what() + ")");
  }
}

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
    const std::string section = trimmed(line);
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

std::optional<ToneFile> read_local_tonefile(Station& station) {
  try {
    const std::string text = read_text(station.path("tones.cfg"));
    for (const auto& section : repeated_section_lines(text))
      station.warn_user(std::string(kTonesWarningTitle),
                        section + " found more than once in tones.cfg.  Please fix tones.cfg file");
    ToneFile file{{}, SettingsFile::parse(text)};
    file.names = file.parsed.sections();
    print("Successfully retrieved local tone info at " + display_time(station.clock.now()));
    return file;
  } catch (const std::exception& e) {
    print_trace("readtonefile", e);
    return std::nullopt;
  }
}

std::optional<ToneFile> readtonefile(Station& station) {
  if (station.tone_file_source) return station.tone_file_source(station);
  return read_local_tonefile(station);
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
    t.description = sanitize_description(f.get(name, "description"));
  } catch (const SettingsError& e) {
    throw SettingsError("tone set " + name + ": required key Description is missing (" + e.what() +
                        ")");
  }
  if (t.long_tone) {
    t.longtone = required_number(f, name, "longtone");
    t.longtonelength = clamped(optional_number(f, name, "longtonelength", 6), 0.2, 8);
  } else {
    t.atone = required_number(f, name, "atone");
    t.atonelength = clamped(optional_number(f, name, "atonelength", 0.6), 0.2, 4);
    t.gaplength = optional_number(f, name, "gaplength", 0);
    t.btone = required_number(f, name, "btone");
    t.btonelength = clamped(optional_number(f, name, "btonelength", 0.6), 0.2, 4);
  }
  t.exclude_from = optional_nonempty_text(f, name, "exclude_from", "00:00");
  t.exclude_to = optional_nonempty_text(f, name, "exclude_to", "00:00");
  t.ignore_after = optional_number(f, name, "ignore_after", -1);
  t.alert_command = optional_text(f, name, "alert_command", "");
  t.post_email_command = optional_text(f, name, "post_email_command", "");
  try {
    t.playback_during_record = f.get_int(name, "playback_during_record");
  } catch (const SettingsError&) {
    t.playback_during_record = 0;
  }
  try {
    t.record_delay = Number(f.get_double(name, "record_delay"));
  } catch (const SettingsError&) {
    t.record_delay = Number(0LL);
  }
  t.email_body = optional_text(f, name, "email_body", "");
  t.email_subject = optional_nonempty_text(f, name, "email_subject", "[d] Page Received at [t]");
  t.record_seconds = clamped(optional_number(f, name, "record_seconds", 15), 0, 120);
  t.tone_tolerance = clamped(optional_number(f, name, "tone_tolerance", 0.02), 0.01, 0.1);
  t.release_time = clamped(optional_number(f, name, "release_time", 0), 0, 15);
  t.kelo_tone_id = optional_text(f, name, "kelo_tone_id", "");
  t.mp3_emails = optional_text(f, name, "mp3_emails", "");
  t.amr_emails = optional_text(f, name, "amr_emails", "");
  t.text_emails = optional_text(f, name, "text_emails", "");
  t.text_email_send = optional_text(f, name, "text_email_send", "before record");
  t.exclude_emails = optional_text(f, name, "exclude_emails", "");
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

void readtones(Station& station) {
  std::lock_guard reload(station.tones.reload_mutex);
  Clock& clock = station.clock;
  try {
    std::optional<ToneFile> file = readtonefile(station);
    if (!file) throw std::runtime_error("no tone file could be read; the tone sets in force stay");

    if (same_tone_file(file->parsed, station.tones.previous_tone_file)) {
      print("tone config is unchanged");
      station.tones.previous_tone_file = std::move(file->parsed);
      return;
    }
    print("tone config has changed & will now be updated");
    const double t0 = clock.now();
    if (!station.alerts.empty()) {
      print("an alert is active - waiting to update tone config at " + double_text(clock.now()));
      while (!station.alerts.empty() && clock.now() - t0 < 120) clock.sleep(0.25);
    }
    if (clock.now() - t0 >= 120) {
      print("timed out at " + double_text(clock.now()) +
            " trying to update tones due to active alerts - will try again at next update "
            "interval");
      return;
    }
    print("no alerts active - updating tone config at " + double_text(clock.now()));

    BuiltTones built = build_tone_tables(*file);
    for (const auto& line : built.refused) print(line);
    station.tones.publish(std::move(built.tables));
    station.tones.previous_tone_file = std::move(file->parsed);
  } catch (const std::exception& e) {
    print_trace("readtones", e);
  }
}

void reset_tones(Station& station, Number delay, const std::string& toneset) {
  wait_sec(station.clock, delay.as_double());
  // Look-up and restore on one unit: the one in force now.
  const auto tables = station.tones.current();
  const auto index = tables->index_of(toneset);
  if (!index) return;
  print("Adding " + tables->set(*index).description + " back to detection list after " +
        delay.text() + " second delay");
  tables->restore(toneset);
}

void warn_duplicate_descriptions(Station& station) {
  if (station.tones.current()->has_duplicate_descriptions())
    station.warn_user(std::string(kTonesWarningTitle),
                      "One or more duplicate Descriptions was found in tones.cfg.  Please fix "
                      "tones.cfg file and ensure each tone set has a different Description");
}

}  // namespace halvik
