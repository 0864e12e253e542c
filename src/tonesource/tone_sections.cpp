#include "tonesource/tone_sections.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/text_form.h"

namespace halvik {

namespace {

using Json = nlohmann::ordered_json;

constexpr long long kLongtoneBase = 500;
// Bounds the numbers of names, so that adding kLongtoneBase cannot overflow;
// names beyond them could not be written plainly anyway.
constexpr long long kLargestNumber = 1'000'000'000'000LL;

std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The sort number of a section name: "Tone<n>" gives n, any other name the
// number after its first eight characters ("Longtone") plus 500.
long long sort_number(const std::string& name) {
  const bool tone = name.rfind("Tone", 0) == 0;
  const size_t prefix = tone ? 4 : 8;
  const auto number = name.size() > prefix ? parse_int(name.substr(prefix)) : std::nullopt;
  if (!number || *number > kLargestNumber || *number < -kLargestNumber)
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
Json parse_sections(std::string_view data) {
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

}  // namespace

std::string tone_sections_json(const SettingsFile& file) {
  Json sections = Json::object();
  for (const auto& section : file.all_sections()) {
    Json fields = Json::object();
    for (const auto& [key, value] : section.entries) fields[key] = value;
    sections[section.name] = std::move(fields);
  }
  return dump(sections);
}

SettingsFile tone_file_from_json(std::string_view data,
                                 const std::function<void(const std::string&)>& print_line) {
  auto report = [&](const std::string& line) {
    if (print_line) print_line(line);
  };
  const Json root = parse_sections(data);
  report(dump(root));

  std::vector<long long> numbers;
  std::set<long long> seen;
  for (const auto& [name, fields] : root.items()) {
    const long long number = sort_number(name);
    if (section_name(number) != name)
      throw std::invalid_argument("section " + name +
                                  " is not a tone set name (Tone<n> below 500 or Longtone<n>, "
                                  "written plainly)");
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
      report(name);
      report(field);
      const std::string text = value_text(name, field, value);
      file.set(name, field, text);
      report(field + " " + text);
    }
  }
  return file;
}

}  // namespace halvik
