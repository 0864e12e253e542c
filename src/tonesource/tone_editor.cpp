#include "tonesource/tone_editor.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/logger.h"
#include "base/settings_file.h"
#include "base/text_form.h"
#include "detect/station.h"
#include "detect/tone_loader.h"
#include "tonesource/tone_cipher.h"

namespace halvik {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kWorkingFile = "temp.tmp";
constexpr std::string_view kDecryptionError = "Decryption Error";
constexpr std::string_view kKeyLengthText = "Key Length Incorrect - Must be Exactly 8 Characters";
constexpr std::string_view kDecryptText = "Error Decrypting File - Please Check Key";
constexpr long long kLongtoneBase = 500;

// The editor reports by title and text on one line, one blank apart.
void report(Station& station, std::string_view text) {
  station.warn_user(std::string(kDecryptionError), std::string(text), " ");
}

// Removes the working file when the operation ends, whichever way: the
// deciphered text must not stay on disk.
class WorkingFile {
 public:
  explicit WorkingFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~WorkingFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  WorkingFile(const WorkingFile&) = delete;
  WorkingFile& operator=(const WorkingFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string sections_json(const SettingsFile& file) {
  Json sections = Json::object();
  for (const auto& section : file.all_sections()) {
    Json fields = Json::object();
    for (const auto& [key, value] : section.entries) fields[key] = value;
    sections[section.name] = std::move(fields);
  }
  return dump(sections);
}

// The sort number of a section name: "Tone<n>" gives n, any other name the
// number after its first eight characters ("Longtone") plus 500.
long long sort_number(const std::string& name) {
  const bool tone = name.rfind("Tone", 0) == 0;
  const size_t prefix = tone ? 4 : 8;
  const auto number = name.size() > prefix ? parse_int(name.substr(prefix)) : std::nullopt;
  // Bounded so that adding 500 cannot overflow; such names are refused below anyway.
  if (!number || *number > 1'000'000'000'000LL || *number < -1'000'000'000'000LL)
    throw std::invalid_argument("section " + name + ": no number where one is expected");
  return tone ? *number : *number + kLongtoneBase;
}

std::string section_name(long long number) {
  return number < kLongtoneBase ? "Tone" + std::to_string(number)
                                : "Longtone" + std::to_string(number - kLongtoneBase);
}

// The stored text of a field value: a string unchanged, a number in its text
// form. Other values have no agreed text and are refused.
std::string value_text(const std::string& section, const std::string& field, const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return double_text(value.get<double>());
  throw std::invalid_argument("section " + section + ", field " + field +
                              ": the value is neither a string nor a number: " + dump(value));
}

// Parses the editor's data, refusing a section name given twice (a JSON
// reader would otherwise keep only one of them).
Json parse_sections(const std::string& data) {
  std::set<std::string> names;
  std::string repeated;
  Json root = Json::parse(data, [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key) {
      const std::string name = parsed.get<std::string>();
      if (!names.insert(name).second && repeated.empty()) repeated = name;
    }
    return true;
  });
  if (!root.is_object()) throw std::invalid_argument("the tone data is not a JSON object");
  if (!repeated.empty())
    throw std::invalid_argument("section " + repeated + " is given more than once");
  return root;
}

SettingsFile build_tone_file(const Json& root) {
  std::vector<long long> numbers;
  std::set<long long> seen;
  for (const auto& [name, fields] : root.items()) {
    const long long number = sort_number(name);
    if (section_name(number) != name)
      throw std::invalid_argument("section " + name + " is not a tone set name (Tone" +
                                  "<n> below 500 or Longtone<n>, written plainly)");
    if (!seen.insert(number).second)
      throw std::invalid_argument("section " + name + " has the sort number of another section");
    if (!fields.is_object())
      throw std::invalid_argument("section " + name + " is not an object of fields");
    numbers.push_back(number);
  }
  std::sort(numbers.begin(), numbers.end());

  SettingsFile file;
  for (long long number : numbers) {
    const std::string name = section_name(number);
    file.add_section(name);
    for (const auto& [field, value] : root.at(name).items()) {
      print(name);
      print(field);
      const std::string text = value_text(name, field, value);
      file.set(name, field, text);
      print(field + " " + text);
    }
  }
  return file;
}

}  // namespace

std::optional<TonesView> send_tones_json(Station& station, const std::string& tonefile,
                                         const std::string& key) {
  const std::filesystem::path path = station.path(tonefile);
  TonesView view;
  view.kelo_api_key = station.settings.get()->kelo_api_key;
  if (key.empty()) {
    try {
      view.sections_json = sections_json(SettingsFile::read(path));
    } catch (const std::exception& e) {
      print_trace("send_tones_json", e);
      return std::nullopt;
    }
    return view;
  }

  const size_t characters = key_characters(key);
  print(std::to_string(characters));
  if (characters != kToneKeyBytes) {
    report(station, kKeyLengthText);
    view.sections_json = "{}";
    return view;
  }

  WorkingFile working(station.path(kWorkingFile));
  try {
    const std::optional<std::string> bytes = read_file(path);
    if (!bytes) throw FileError(path.filename().string() + " cannot be read: it does not exist");
    replace_file(working.path(), decipher_tone_file(*bytes, key), {.owner_only = true});
  } catch (const std::exception& e) {
    print_trace("send_tones_json", e);
    return std::nullopt;
  }
  try {
    view.sections_json = sections_json(SettingsFile::read(working.path()));
  } catch (const SettingsError&) {
    // The deciphered bytes of a wrong key form no settings file. Its text is
    // not worth a trace: it is noise, or the plaintext of a right key.
    report(station, kDecryptText);
    view.sections_json = "{}";
  }
  return view;
}

void receive_tones_json(Station& station, const std::string& data, const std::string& filename,
                        const std::string& key) {
  try {
    const Json root = parse_sections(data);
    print(dump(root));
    const SettingsFile content = build_tone_file(root);
    const std::filesystem::path path = station.path(filename);

    if (key.empty()) {
      content.write(path);
      if (filename == "tones.cfg") readtones(station);
      return;
    }
    if (key_characters(key) != kToneKeyBytes) {
      report(station, kKeyLengthText);
      return;
    }
    WorkingFile working(station.path(kWorkingFile));
    content.write(working.path(), /*owner_only=*/true);
    const std::optional<std::string> plaintext = read_file(working.path());
    if (!plaintext) throw FileError(std::string(kWorkingFile) + " vanished while saving");
    replace_file(path, encipher_tone_file(*plaintext, key));
  } catch (const std::exception& e) {
    print_trace("receive_tones_json", e);
  }
}

}  // namespace halvik
