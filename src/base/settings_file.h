#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvik {

// A failure of the settings-file dialect: a file that cannot be read, a fetch
// that cannot be made, a value that cannot be stored.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One settings file of the station's INI dialect (config.cfg, tones.cfg,
// remote.cfg, redundant.cfg and deciphered tone files): sections in file
// order, keys in lower case in their order within a section, values stored as
// text. The section "DEFAULT" is not a section of the file: its keys are the
// fallback for every section.
class SettingsFile {
 public:
  using Entries = std::vector<std::pair<std::string, std::string>>;
  struct Section {
    std::string name;
    Entries entries;  // key (lower case) -> stored value, in order
    friend bool operator==(const Section&, const Section&) = default;
  };

  // Parses text (UTF-8, any line ends, a leading byte-order mark is skipped).
  // Throws SettingsError when the file is rejected as a whole: text that is not
  // UTF-8, a line before the first section, a repeated section (other than
  // DEFAULT), a repeated key within a section, key lines without "="/":" or
  // with an empty key. All such lines are named, by number and text, in one
  // error of one line.
  static SettingsFile parse(std::string_view text);
  // Reads a file; an absent or unopenable file reads as an empty one. Errors
  // start with the file's name.
  static SettingsFile read(const std::filesystem::path& file);

  // Names of the sections in file order, DEFAULT left out.
  std::vector<std::string> sections() const;
  bool has_section(std::string_view section) const;
  // The key in the section or in DEFAULT (key matched without regard to case).
  bool has_key(std::string_view section, std::string_view key) const;

  // Fetches with "%" expansion ("%%" and "%(name)s", depth 10). Throw
  // SettingsError when the section or key is absent, the expansion fails or
  // the text does not parse.
  std::string get(std::string_view section, std::string_view key) const;
  long long get_int(std::string_view section, std::string_view key) const;
  double get_double(std::string_view section, std::string_view key) const;

  // The stored text without expansion, with the DEFAULT fallback; nullopt when absent.
  std::optional<std::string> raw(std::string_view section, std::string_view key) const;
  // The section's own entries as stored (raw view; DEFAULT not merged).
  const Entries& entries(std::string_view section) const;
  // The DEFAULT section's entries.
  const Entries& defaults() const { return defaults_; }
  // Sections in order, DEFAULT left out.
  const std::vector<Section>& all_sections() const { return sections_; }

  // Stores a value. Throws SettingsError when the value holds a "%" outside
  // "%%" or a well-formed "%(name)s", or when the section does not exist
  // ("DEFAULT" always exists). A present key keeps its place; a new key goes to
  // the end of the section. The key is lower-cased. Line ends inside the value
  // are kept as "\n". Keys and values that could not be read back from the
  // written file (an empty key, a key holding "=", ":" or a line end, text that
  // is not UTF-8) are refused as well.
  void set(std::string_view section, std::string_view key, std::string_view value);
  // Adds an empty section after the existing ones (no effect when present or
  // for "DEFAULT"). Throws SettingsError for a name that could not be read back
  // (empty, holding "]" or a line end).
  void add_section(std::string_view section);

  // The written form: DEFAULT first when it has keys, then every section as
  // "[name]", "key = value" lines (inner newlines as newline + tab), and one
  // empty line after each section.
  std::string to_text() const;

  // Writes to_text() into `file`, replacing it as a whole: the text goes to a
  // new file in the same folder, which is flushed to disk and renamed over
  // `file`, so a crash never leaves a partly written file. With `owner_only`
  // the file gets access rights for its owner only; otherwise an existing
  // file's rights are kept. Throws SettingsError when the file cannot be
  // written (the old file then stays as it was).
  void write(const std::filesystem::path& file, bool owner_only = false) const;

  friend bool operator==(const SettingsFile&, const SettingsFile&) = default;

 private:
  const Section* find(std::string_view section) const;
  Section* find(std::string_view section);
  // The section's entries, or throws SettingsError naming the section.
  const Entries& section_entries(std::string_view section) const;
  // The stored text of `key` (lower case) in `entries` or in DEFAULT.
  const std::string* lookup(const Entries& entries, std::string_view key) const;

  std::vector<Section> sections_;
  Entries defaults_;
};

}  // namespace halvik
