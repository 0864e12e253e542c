/*
 * The untyped half of the settings table: fetch turns one key of a SettingsFile into a FieldValue
 * by its kind, stored_text turns a FieldValue back into the text the file stores, and JsonFields
 * parses the GUI's JSON once and converts each member by its JsonForm. The header's templates pick
 * the record member and call these once per row. Failures from the file surface as SettingsError,
 * failures from JSON as FieldValueError, or std::invalid_argument for the data as a whole.
 */
#include "base/settings_table.h"

#include <climits>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/text_form.h"

namespace halvik::settings_table {

namespace {

using nlohmann::json;

// A password as held in the file: the Base64 form of its UTF-8 bytes.
std::optional<std::string> decode_password(std::string_view text) {
  // Text that is not Base64, or whose bytes are not UTF-8, gives nullopt; a file read turns that
  // into an empty password, while JSON refuses it.
  auto bytes = base64_decode(text);
  if (!bytes || !valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

// Rounds to the nearest integer, halves to the even neighbour (2.5 -> 2).
std::optional<long long> round_half_even(double value) {
  // Worked cases: 2.7 gives whole 2, fraction 0.7, so 3; 2.5 stays 2 because 2 is even; 3.5
  // becomes 4; -2.5 floors to -3 with fraction 0.5, and fmod(-3, 2) is -1, so it becomes -2.
  double whole = std::floor(value);
  const double fraction = value - whole;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0)) whole += 1;
  // The range of long long: [-2^63, 2^63).
  if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) return std::nullopt;
  // Reached only inside the range; a NaN fails both comparisons above and returns nullopt, so the
  // cast never sees it.
  return static_cast<long long>(whole);
}

// With clamp {1, 600}, 0 becomes 1, 900 becomes 600 and 30 stays 30; a NaN fails both comparisons
// and passes through unchanged.
double clamped(double value, const std::optional<std::pair<double, double>>& clamp) {
  if (!clamp) return value;
  if (value < clamp->first) return clamp->first;
  if (value > clamp->second) return clamp->second;
  return value;
}

// The value as its kind reads it; throws SettingsError when it cannot.
std::optional<FieldValue> read_value(const SettingsFile& file, std::string_view section,
                                     std::string_view key, FieldKind kind,
                                     const std::optional<std::pair<double, double>>& clamp,
                                     bool empty_is_default, std::string (*adjust)(std::string)) {
  // The file's get, get_int and get_double throw SettingsError for a missing or unparsable value,
  // and that error reaches fetch. Only an empty text with empty_is_default returns nullopt here. A
  // password that does not decode becomes "" rather than nullopt, so it replaces the default.
  switch (kind) {
    case FieldKind::text: {
      std::string text = file.get(section, key);
      if (empty_is_default && text.empty()) return std::nullopt;
      return adjust ? adjust(std::move(text)) : std::move(text);
    }
    case FieldKind::integer:
      return file.get_int(section, key);
    case FieldKind::number:
      return clamped(file.get_double(section, key), clamp);
    case FieldKind::kept_number:
      return Number(clamped(file.get_double(section, key), clamp));
    case FieldKind::rounded: {
      const auto rounded = round_half_even(file.get_double(section, key));
      // Raised as SettingsError so that fetch treats an out-of-range number like an unreadable
      // one.
      if (!rounded)
        throw SettingsError("[" + std::string(section) + "] " + std::string(key) +
                            ": out of range");
      return Number(*rounded);
    }
    case FieldKind::password:
      return decode_password(file.get(section, key)).value_or("");
  }
  // Reached only for a kind value outside the listed enumerators.
  return std::nullopt;
}

// For key "timeout" and problem "missing" this gives: configuration field "timeout": missing.
std::string field_problem(const char* key, const std::string& problem) {
  return "configuration field \"" + std::string(key) + "\": " + problem;
}

// Strings pass unchanged, integers are written in decimal, and floats go through double_text, so
// 60.0 becomes "60.0". Booleans, null, arrays and objects are refused.
std::string text_form(const char* key, const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::number_integer:
      return std::to_string(value.get<long long>());
    case json::value_t::number_unsigned:
      return std::to_string(value.get<unsigned long long>());
    case json::value_t::number_float:
      return double_text(value.get<double>());
    default:
      throw FieldValueError(field_problem(
          key, std::string("expected a string or a number, not ") + value.type_name()));
  }
}

std::string as_sent(const char* key, const json& value) {
  if (!value.is_string())
    throw FieldValueError(
        field_problem(key, std::string("expected a string, not ") + value.type_name()));
  return value.get<std::string>();
}

// Floats are truncated toward zero (-2.7 gives -2). Unsigned values above LLONG_MAX are refused.
// Strings go through parse_int, so " 42 " gives 42 while "4.2" is refused.
long long integer_of(const char* key, const json& value) {
  switch (value.type()) {
    case json::value_t::number_integer:
      return value.get<long long>();
    case json::value_t::number_unsigned: {
      const auto u = value.get<unsigned long long>();
      if (u > static_cast<unsigned long long>(LLONG_MAX))
        throw FieldValueError(field_problem(key, "out of range"));
      return static_cast<long long>(u);
    }
    case json::value_t::number_float: {
      const double d = std::trunc(value.get<double>());
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        throw FieldValueError(field_problem(key, "out of range"));
      return static_cast<long long>(d);
    }
    case json::value_t::string:
      if (auto parsed = parse_int(value.get<std::string>())) return *parsed;
      throw FieldValueError(field_problem(key, "not an integer: " + value.dump()));
    default:
      throw FieldValueError(field_problem(
          key, std::string("expected a number or a string, not ") + value.type_name()));
  }
}

// Strings go through parse_double, so "inf", "nan" and hexadecimal text are refused here too.
double number_of(const char* key, const json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (auto parsed = parse_double(value.get<std::string>())) return *parsed;
    throw FieldValueError(field_problem(key, "not a number: " + value.dump()));
  }
  throw FieldValueError(
      field_problem(key, std::string("expected a number or a string, not ") + value.type_name()));
}

}  // namespace

// Only SettingsError is caught; any other exception passes through whether or not the key is
// required. For an optional key, nullopt lets read_fields keep or derive the default.
std::optional<FieldValue> fetch(const SettingsFile& file, std::string_view section,
                                std::string_view key, FieldKind kind, bool required,
                                const std::optional<std::pair<double, double>>& clamp,
                                bool empty_is_default, std::string (*adjust)(std::string)) {
  try {
    return read_value(file, section, key, kind, clamp, empty_is_default, adjust);
  } catch (const SettingsError&) {
    if (required) throw;
    return std::nullopt;
  }
}

// `value` must hold the alternative `kind` implies: std::string for text and password, long long
// for integer, double for number, Number for kept_number and rounded. Otherwise std::get throws
// std::bad_variant_access.
std::string stored_text(FieldKind kind, const FieldValue& value,
                        std::string (*store_as)(const std::string&)) {
  switch (kind) {
    case FieldKind::text: {
      const std::string& text = std::get<std::string>(value);
      // Fetched with "%" expansion, so stored with "%" as "%%": it reads
      // back as the same text.
      std::string stored;
      // store_as runs before the doubling, so its output is escaped too: "50%" is stored as
      // "50%%", and "%" expansion reads it back as "50%".
      for (char c : store_as ? store_as(text) : text) {
        stored += c;
        if (c == '%') stored += '%';
      }
      return stored;
    }
    case FieldKind::integer:
      return std::to_string(std::get<long long>(value));
    case FieldKind::number:
      return double_text(std::get<double>(value));
    case FieldKind::kept_number:
    case FieldKind::rounded:
      return std::get<Number>(value).text();
    case FieldKind::password:
      return base64_encode(std::get<std::string>(value));
  }
  return "";
}

struct JsonFields::Parsed {
  json object;
};

JsonFields::JsonFields(std::string_view data, std::string_view section)
    : parsed_(std::make_unique<Parsed>()) {
  json root;
  try {
    root = json::parse(data);
  } catch (const json::exception& e) {
    // Also a number too large for a double (out_of_range), not only a syntax error.
    throw std::invalid_argument(std::string("configuration data is not JSON: ") + e.what());
  }
  const std::string name(section);
  // The top level must be an object whose member `section` is itself an object; {"Section1": 5} is
  // refused.
  if (!root.is_object() || !root.contains(name) || !root[name].is_object())
    throw std::invalid_argument("configuration data has no object \"" + name + "\"");
  parsed_->object = std::move(root[name]);
}

// Defaulted here, where Parsed is a complete type, because the unique_ptr's deleter needs it.
JsonFields::~JsonFields() = default;

// A missing key always throws, whatever the form. Both none and text_form convert through
// text_form.
FieldValue JsonFields::take(const char* key, JsonForm form,
                            std::string (*adjust)(std::string)) const {
  const auto found = parsed_->object.find(key);
  if (found == parsed_->object.end()) throw FieldValueError(field_problem(key, "missing"));
  const json& value = *found;
  switch (form) {
    case JsonForm::none:
    case JsonForm::text_form:
      return text_form(key, value);
    case JsonForm::as_sent:
      return as_sent(key, value);
    case JsonForm::as_read: {
      std::string text = as_sent(key, value);
      return adjust ? adjust(std::move(text)) : std::move(text);
    }
    case JsonForm::integer:
      return integer_of(key, value);
    case JsonForm::number:
      return number_of(key, value);
    // The text form is decoded, so a number sent here is read as Base64 text. Unlike a file read,
    // a failed decode is refused.
    case JsonForm::password: {
      auto plain = decode_password(text_form(key, value));
      if (!plain) throw FieldValueError(field_problem(key, "not Base64 of UTF-8 text"));
      return std::move(*plain);
    }
  }
  return text_form(key, value);
}

}  // namespace halvik::settings_table
