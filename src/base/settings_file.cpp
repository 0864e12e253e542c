/*
 * Reads an INI-like settings text into an unnamed list of DEFAULT entries and an ordered list of
 * named sections, and writes it back in a form that `parse` reads the same way. `parse` checks the
 * whole text before it returns and reports every bad line it finds in a single SettingsError,
 * naming at most ten. Lookups fall back from the named section to DEFAULT. `get` expands
 * "%(name)s" references and "%%" only when a value is read, while `set` checks the "%" syntax
 * before it stores a value. `to_text` writes each line end inside a value as a tab-indented
 * continuation line, so that `parse` joins those lines back into the value.
 */
#include "base/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "base/text_form.h"

namespace halvik {

namespace {

// Entries under this name are the fallback for every section; they live in `defaults_` and never
// appear in `sections_`.
constexpr std::string_view kDefault = "DEFAULT";
// A key that refers to itself, such as a = %(a)s, recurses in `get` until it passes this depth and
// then throws.
constexpr int kMaxDepth = 10;        // nesting of "%(name)s" references
constexpr size_t kMaxProblems = 10;  // lines named in one read error
constexpr size_t kMaxShown = 80;     // characters of a line shown in a message

// How far a line is indented (line ends never occur inside one).
size_t indentation(std::string_view line) {
  // Whatever `trim_start` strips counts as indentation, so a tab and a space each count as one
  // character.
  return line.size() - trim_start(line).size();
}

// Length of the UTF-8 sequence starting at `i`, or 0 when none starts there.
size_t utf8_sequence(std::string_view text, size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // The length comes from the lead byte alone; a stray continuation byte such as 0x80 gets 2, and
  // `valid_utf8` then decides whether those bytes are accepted.
  const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // A sequence cut off by the end of the text counts as none, so its lead byte is shown as \xNN.
  if (i + length > text.size()) return 0;
  return valid_utf8(text.substr(i, length)) ? length : 0;
}

// A text for a message, in double quotes: control characters and bytes that
// are not UTF-8 appear as \xNN, and a long text is shortened.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  size_t shown = 0;
  for (size_t i = 0; i < text.size();) {
    // Characters are counted, not bytes: a multi-byte character and a \xNN escape each count as
    // one, so an 81-character text shows 80 of them followed by "...".
    if (++shown > kMaxShown) {
      out += "...";
      break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    // Tab and DEL are escaped too, so a tab appears as \x09.
    const size_t length = c < 0x20 || c == 0x7F ? 0 : utf8_sequence(text, i);
    if (length == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out + "\"";
}

// A line for a message. The value of a key line is left out, so that no
// password reaches a log through a read error.
std::string shown_line(size_t number, std::string_view line) {
  std::string_view text = trim(line);
  // Only the key and its delimiter are kept, so "password = secret" is shown as "password = ...".
  const size_t delimiter = text.find_first_of("=:");
  std::string shown = delimiter == std::string_view::npos
                          ? quote_text(text)
                          : quote_text(std::string(text.substr(0, delimiter + 1)) + " ...");
  return "line " + std::to_string(number) + " " + shown;
}

// Where a "%(" reference starting at `pos` ends (one past ")s"), or npos when
// it is not well formed. `name` receives the referenced key.
size_t reference_end(std::string_view text, size_t pos, std::string_view& name) {
  // Example: in "%(rate)s" with pos 0, `close` is 6, `name` is "rate" and the result is 8. An
  // empty name "%()s", a missing ")" or a missing "s" gives npos.
  const size_t close = text.find(')', pos + 2);
  if (close == std::string_view::npos || close == pos + 2 || close + 1 >= text.size() ||
      text[close + 1] != 's') {
    return std::string_view::npos;
  }
  name = text.substr(pos + 2, close - pos - 2);
  return close + 2;
}

// Checks the "%" syntax of a value; returns the position of the first stray
// "%", or npos.
size_t stray_percent(std::string_view value) {
  // The search goes on from wherever the last escape or reference ended.
  for (size_t pos = value.find('%'); pos != std::string_view::npos; pos = value.find('%', pos)) {
    // "%%" is a literal percent sign and is skipped as a pair.
    if (pos + 1 < value.size() && value[pos + 1] == '%') {
      pos += 2;
      continue;
    }
    std::string_view name;
    const size_t end = pos + 1 < value.size() && value[pos + 1] == '('
                           ? reference_end(value, pos, name)
                           : std::string_view::npos;
    if (end == std::string_view::npos) return pos;
    pos = end;
  }
  return std::string_view::npos;
}

// A key that reads back as itself from a written "key = value" line.
bool key_reads_back(std::string_view key) {
  // Stored keys are lowercased and trimmed by `parse`, so a key with surrounding spaces or invalid
  // UTF-8 would not match itself after a write and a read.
  if (key.empty() || key != trim(key) || !valid_utf8(key)) return false;
  if (key.find_first_of("=:\r\n") != std::string_view::npos) return false;
  // A line starting with these characters is taken as a comment when it is read back.
  if (key.front() == '#' || key.front() == ';') return false;
  // A line starting "[" reads as a section header once a "]" follows past the
  // next character, and a later value may bring one: only "[]..." is safe.
  if (key.front() == '[' && (key.size() < 2 || key[1] != ']')) return false;
  return true;
}

// Turns both CR and CRLF into LF, so "a\r\nb" becomes "a\nb" and `to_text` writes it as one
// continuation line.
std::string normalised_line_ends(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r') {
      out += '\n';
      if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
    } else {
      out += value[i];
    }
  }
  return out;
}

// Returns the first match. `parse` rejects duplicate keys and `set` replaces a key in place, so
// each key occurs once in a list.
const std::string* find_key(const SettingsFile::Entries& entries, std::string_view key) {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string section_label(std::string_view section, std::string_view key) {
  return "[" + std::string(section) + "] " + std::string(key);
}

}  // namespace

SettingsFile SettingsFile::parse(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  // A leading UTF-8 byte order mark is dropped so that it does not end up in the first section
  // header or key.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }

  SettingsFile file;
  std::vector<std::string> problems;
  // Problems are collected rather than thrown, so that one error can name many bad lines.
  auto problem = [&](size_t number, std::string_view line, std::string_view what) {
    problems.push_back(shown_line(number, line) + ": " + std::string(what));
  };

  std::set<std::string> seen_sections;
  // Keys are unique per section id, so the same key may appear in different sections. Both DEFAULT
  // headers share id -1, so a key repeated across two DEFAULT blocks is reported.
  std::set<std::pair<long long, std::string>> seen_keys;  // (section id, key)
  // Each repeated section gets the id -2 - line number, which cannot collide with any other id, so
  // its own keys are still checked against each other before they are thrown away.
  Entries repeated;           // receives the keys of a repeated section, which are dropped
  Entries* target = nullptr;  // null before the first section header
  long long target_id = 0;    // DEFAULT is -1; a repeated section gets an id of its own
  std::string target_name;

  bool after_key_line = false;  // a key line came after the last section header
  size_t key_indent = 0;
  std::string* value = nullptr;  // value receiving continuation lines
  size_t pending_blanks = 0;     // blank lines since the last line of the value

  const auto lines = split_lines(text);
  for (size_t index = 0; index < lines.size(); ++index) {
    const size_t number = index + 1;
    const std::string_view line = lines[index];
    // The whole line is skipped, so it neither opens nor continues a value.
    if (const size_t bad = invalid_utf8_offset(line); bad != std::string_view::npos) {
      // Named like any other line, so the value of a key line stays out of the message.
      char byte[8];
      std::snprintf(byte, sizeof byte, "\\x%02X", static_cast<unsigned char>(line[bad]));
      problem(number, line,
              "not UTF-8 text (byte " + std::string(byte) + " at column " +
                  std::to_string(bad + 1) + ")");
      continue;
    }
    const std::string_view stripped = trim(line);
    if (stripped.empty()) {
      // Blank lines are only counted while a value is open. They reach the value only if a
      // continuation line follows; otherwise they are dropped.
      if (value) ++pending_blanks;
      continue;
    }
    // Comments are skipped before the indentation test, so an indented comment neither joins a
    // value nor ends it.
    if (stripped.front() == '#' || stripped.front() == ';') continue;

    const size_t indent = indentation(line);
    // Example: "key = a", then a blank line, then "  b" gives the value "a\n\nb". When the key
    // line itself was rejected, `value` is null and its continuation lines are dropped without a
    // message.
    if (after_key_line && indent > key_indent) {
      if (value) {
        value->append(pending_blanks + 1, '\n');
        value->append(stripped);
      }
      pending_blanks = 0;
      continue;
    }
    pending_blanks = 0;
    // Any line that is not a continuation closes the open value.
    value = nullptr;

    if (stripped.front() == '[') {
      const size_t close = stripped.find(']');
      // "[]" and a "[" with no "]" are not headers and fall through to the key-line checks; any
      // text after "]" is ignored.
      if (close != std::string_view::npos && close > 1) {
        const std::string name(stripped.substr(1, close - 1));
        // Resetting this means that an indented line right after a header is read as a key line,
        // not as a continuation.
        after_key_line = false;
        target_name = name;
        if (name == kDefault) {
          target = &file.defaults_;
          target_id = -1;
        } else if (!seen_sections.insert(name).second) {
          problem(number, line, "section [" + name + "] occurs twice");
          repeated.clear();
          target = &repeated;
          // Keys under a repeated header go into the throwaway `repeated` list and are never kept.
          target_id = -2 - static_cast<long long>(number);
        } else {
          file.sections_.push_back({name, {}});
          target = &file.sections_.back().entries;
          target_id = static_cast<long long>(file.sections_.size()) - 1;
        }
        continue;
      }
    }

    // A key line.
    after_key_line = true;
    // This is set even for key lines that are then rejected, so their indented continuation lines
    // are swallowed rather than reported as extra problems.
    key_indent = indent;
    if (!target) {
      problem(number, line, "comes before the first section header");
      continue;
    }
    const size_t delimiter = stripped.find_first_of("=:");
    if (delimiter == std::string_view::npos) {
      problem(number, line, "has neither \"=\" nor \":\"");
      continue;
    }
    // Keys are lowercased and trimmed; the value is trimmed on both sides.
    std::string key = lowercase(trim(stripped.substr(0, delimiter)));
    if (key.empty()) {
      problem(number, line, "has an empty key");
      continue;
    }
    if (!seen_keys.insert({target_id, key}).second) {
      problem(number, line, "key \"" + key + "\" occurs twice in [" + target_name + "]");
      continue;
    }
    target->emplace_back(std::move(key), std::string(trim(stripped.substr(delimiter + 1))));
    value = &target->back().second;
  }

  if (!problems.empty()) {
    std::string message = "not a valid settings file: ";
    for (size_t i = 0; i < problems.size() && i < kMaxProblems; ++i) {
      if (i) message += "; ";
      message += problems[i];
    }
    // Example: with 13 problems, the message names 10 of them and ends with "; and 3 more".
    if (problems.size() > kMaxProblems) {
      message += "; and " + std::to_string(problems.size() - kMaxProblems) + " more";
    }
    throw SettingsError(message);
  }
  return file;
}

SettingsFile SettingsFile::read(const std::filesystem::path& file) {
  // Messages name only the file name, not the full path.
  const std::string name = file.filename().string();
  std::optional<std::string> content;
  try {
    content = read_file(file);
  } catch (const FileError&) {
    throw SettingsError(name + ": cannot be read");
  }
  // When `read_file` yields no content, the result is an empty settings file rather than an error.
  if (!content) return {};
  const std::string& text = *content;
  try {
    return parse(text);
  } catch (const SettingsError& e) {
    throw SettingsError(name + ": " + e.what());
  }
}

const SettingsFile::Section* SettingsFile::find(std::string_view section) const {
  for (const auto& s : sections_) {
    if (s.name == section) return &s;
  }
  return nullptr;
}

SettingsFile::Section* SettingsFile::find(std::string_view section) {
  for (auto& s : sections_) {
    if (s.name == section) return &s;
  }
  return nullptr;
}

std::vector<std::string> SettingsFile::sections() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const auto& s : sections_) names.push_back(s.name);
  return names;
}

bool SettingsFile::has_section(std::string_view section) const {
  return find(section) != nullptr;
}

bool SettingsFile::has_key(std::string_view section, std::string_view key) const {
  const Section* s = find(section);
  // A key that exists only in DEFAULT counts here as present, as long as the section exists.
  return s && lookup(s->entries, lowercase(key));
}

// Only named sections are found; DEFAULT is not in `sections_`, so asking for it throws.
const SettingsFile::Entries& SettingsFile::section_entries(std::string_view section) const {
  const Section* s = find(section);
  if (!s) throw SettingsError("no section [" + std::string(section) + "]");
  return s->entries;
}

const SettingsFile::Entries& SettingsFile::entries(std::string_view section) const {
  return section_entries(section);
}

const std::string* SettingsFile::lookup(const Entries& entries, std::string_view key) const {
  const std::string* found = find_key(entries, key);
  // The section's own entry takes precedence over the DEFAULT one.
  return found ? found : find_key(defaults_, key);
}

// Returns the stored text as it is, with no reference expansion and no "%%" handling.
std::optional<std::string> SettingsFile::raw(std::string_view section, std::string_view key) const {
  const Section* s = find(section);
  if (!s) return std::nullopt;
  const std::string* found = lookup(s->entries, lowercase(key));
  if (!found) return std::nullopt;
  return *found;
}

std::string SettingsFile::get(std::string_view section, std::string_view key) const {
  const std::string label = section_label(section, lowercase(key));
  const Entries* entries;
  try {
    entries = &section_entries(section);
  } catch (const SettingsError& e) {
    throw SettingsError(label + ": " + e.what());
  }
  const std::string* stored = lookup(*entries, lowercase(key));
  if (!stored) throw SettingsError(label + ": no such key");

  // Expands `text`, the value of `owner`, into `out`.
  std::string out;
  // The lambda passes itself as `self` so it can recurse. Referenced values are appended to the
  // shared `out` as they are expanded.
  auto expand = [&](auto& self, std::string_view owner, std::string_view text, int depth) -> void {
    // Nested errors name the key whose value held the bad "%"; top-level errors already name it in
    // `label`.
    const std::string where = depth == 1 ? "" : " in the value of " + quote_text(owner);
    if (depth > kMaxDepth) {
      throw SettingsError(label + ": references nested deeper than " + std::to_string(kMaxDepth) +
                          where);
    }
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t percent = text.find('%', pos);
      if (percent == std::string_view::npos) {
        out.append(text.substr(pos));
        return;
      }
      out.append(text.substr(pos, percent - pos));
      if (percent + 1 < text.size() && text[percent + 1] == '%') {
        out += '%';
        pos = percent + 2;
        continue;
      }
      std::string_view name;
      const size_t end = percent + 1 < text.size() && text[percent + 1] == '('
                             ? reference_end(text, percent, name)
                             : std::string_view::npos;
      if (end == std::string_view::npos) {
        throw SettingsError(label + ": the \"%\" at position " + std::to_string(percent + 1) +
                            where + " is neither \"%%\" nor a \"%(name)s\" reference");
      }
      const std::string referenced = lowercase(name);
      // References are resolved in the requested section, with fallback to DEFAULT, so a DEFAULT
      // value containing %(x)s picks up each section's own x.
      const std::string* target = lookup(*entries, referenced);
      if (!target) {
        throw SettingsError(label + ": refers to the missing key " + quote_text(referenced) +
                            where);
      }
      // Only a value that contains "%" is expanded further; any other value is copied as it is.
      if (target->find('%') != std::string::npos) {
        self(self, referenced, *target, depth + 1);
      } else {
        out += *target;
      }
      pos = end;
    }
  };
  expand(expand, lowercase(key), *stored, 1);
  return out;
}

long long SettingsFile::get_int(std::string_view section, std::string_view key) const {
  const std::string text = get(section, key);
  // The text is checked after reference expansion, so "%(base)s0" can still read as an integer.
  const auto value = parse_int(text);
  if (!value) {
    throw SettingsError(section_label(section, lowercase(key)) +
                        ": not an integer: " + quote_text(text));
  }
  return *value;
}

double SettingsFile::get_double(std::string_view section, std::string_view key) const {
  const std::string text = get(section, key);
  const auto value = parse_double(text);
  if (!value) {
    throw SettingsError(section_label(section, lowercase(key)) +
                        ": not a number: " + quote_text(text));
  }
  return *value;
}

void SettingsFile::set(std::string_view section, std::string_view key, std::string_view value) {
  const std::string k = lowercase(key);
  const std::string label = "cannot store " + section_label(section, k);
  Entries* target = nullptr;
  // Unlike the readers, `set` accepts DEFAULT as a section.
  if (section == kDefault) {
    target = &defaults_;
  } else if (Section* s = find(section)) {
    target = &s->entries;
  } else {
    throw SettingsError(label + ": no section [" + std::string(section) + "]");
  }
  if (!key_reads_back(k))
    throw SettingsError("cannot store key " + quote_text(k) + ": not a valid key");
  if (!valid_utf8(value)) throw SettingsError(label + ": the value is not UTF-8 text");
  if (const size_t pos = stray_percent(value); pos != std::string_view::npos) {
    throw SettingsError(label + ": the \"%\" at position " + std::to_string(pos + 1) +
                        " of the value is neither \"%%\" nor a \"%(name)s\" reference");
  }
  // A value with line ends is stored with LF only, ready for `to_text` to write as continuation
  // lines.
  std::string text = normalised_line_ends(value);
  // An existing key is replaced in place, so the order of keys stays the same when the file is
  // written again.
  for (auto& [existing, stored] : *target) {
    if (existing == k) {
      stored = std::move(text);
      return;
    }
  }
  target->emplace_back(k, std::move(text));
}

void SettingsFile::add_section(std::string_view section) {
  // Adding DEFAULT or an existing section does nothing.
  if (section == kDefault || find(section)) return;
  if (section.empty() || section.find_first_of("]\r\n") != std::string_view::npos ||
      !valid_utf8(section)) {
    throw SettingsError("cannot add section " + quote_text(section) + ": not a valid section name");
  }
  sections_.push_back({std::string(section), {}});
}

std::string SettingsFile::to_text() const {
  std::string out;
  auto put = [&out](std::string_view name, const Entries& entries) {
    out += '[';
    out += name;
    out += "]\n";
    for (const auto& [key, value] : entries) {
      out += key;
      out += " = ";
      for (char c : value) {
        // Example: the value "a\n\nb" is written as "key = a", "\t" and "\tb". When read back, the
        // tab-only line counts as a pending blank, so the value is again "a\n\nb".
        if (c == '\n') {
          out += "\n\t";
        } else {
          out += c;
        }
      }
      out += '\n';
    }
    out += '\n';
  };
  // The DEFAULT block comes first and is left out when it has no entries.
  if (!defaults_.empty()) put(kDefault, defaults_);
  for (const auto& s : sections_) put(s.name, s.entries);
  return out;
}

void SettingsFile::write(const std::filesystem::path& file, bool owner_only) const {
  try {
    // `owner_only` is passed on to `replace_file`, and its FileError is turned into a
    // SettingsError.
    replace_file(file, to_text(), {.owner_only = owner_only});
  } catch (const FileError& e) {
    throw SettingsError(e.what());
  }
}

}  // namespace halvik
