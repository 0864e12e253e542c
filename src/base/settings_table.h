#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/number.h"
#include "base/settings_file.h"

namespace halvik {

// One engine for every settings file: a file's keys are listed once, in a
// table of `SettingField` rows, and that table drives reading the file into
// a record, storing the record back into the file and taking the fields the
// GUI sends as JSON. A new settings file gets a record type and a table;
// nothing else.
//
// The record type (a plain struct) holds the defaults: its members'
// initial values. A table row says how one key maps to one member.
//
//   struct Remote { std::string url; long long timeout = 30; };
//   const SettingField<Remote> kRemoteFields[] = {
//       {.key = "url", .kind = FieldKind::text, .member = &Remote::url, .required = true},
//       {.key = "timeout", .kind = FieldKind::integer, .member = &Remote::timeout,
//        .clamp = {{1, 600}}},
//   };
//   Remote r;                                    // all defaults
//   read_fields(file, "Section1", kRemoteFields, r);  // throws RequiredFieldError

// How the stored text of a key becomes a member's value, and back.
enum class FieldKind {
  text,         // std::string: fetched with "%" expansion, stored with "%" as "%%"
  integer,      // long long: a decimal integer
  number,       // double: a decimal number, stored in its shortest text form
  kept_number,  // Number: read as a double; stored in the form it holds (60 for an
                // integer default, 60.0 once read or received)
  rounded,      // Number: a decimal number rounded to an integer, halves to even
  password,     // std::string: stored as Base64 of its UTF-8 bytes; a stored value
                // that does not decode reads as empty
};

// How a field arrives from the GUI as a member of a JSON object.
enum class JsonForm {
  none,       // the GUI does not send it
  text_form,  // a string, or a number in its text form
  as_sent,    // a string, unchanged
  as_read,    // a string, then the row's `adjust` as when read from the file
  integer,    // a number (truncated toward zero) or a string holding a decimal integer
  number,     // a number or a string holding a decimal number
  password,   // Base64 text of UTF-8 bytes, held decoded
};

template <typename Record>
using FieldMember =
    std::variant<std::string Record::*, long long Record::*, double Record::*, Number Record::*>;

template <typename Record>
struct SettingField {
  const char* key;  // in lower case; also the field's name in JSON
  FieldKind kind;
  FieldMember<Record> member;
  // A required key that is missing or cannot be read ends the reading
  // (RequiredFieldError); an optional one keeps or derives its default.
  bool required = false;
  // Limits a read number is brought into (number and kept_number kinds).
  std::optional<std::pair<double, double>> clamp = std::nullopt;
  // An empty text takes the default as a missing one does.
  bool empty_is_default = false;
  // The default when it depends on keys read before this one (it sets the
  // member); without it the record's initial value stays.
  void (*derive_default)(Record&) = nullptr;
  // Applied to a text read from the file ("none" read as empty, say).
  std::string (*adjust)(std::string) = nullptr;
  // Applied to a text before it is stored (empty stored as "none", say).
  std::string (*store_as)(const std::string&) = nullptr;
  // Whether the key is read at all for this record (keys of one kind of
  // section only); read before this row's fields are known.
  bool (*applies)(const Record&) = nullptr;
  // Position in the order the keys are stored in (1 first); 0: never stored.
  // The GUI sends its fields in this order as well.
  int store_rank = 0;
  JsonForm json = JsonForm::none;
};

// A required key that is missing or cannot be read. `what()` is the
// settings file's own message.
struct RequiredFieldError : SettingsError {
  RequiredFieldError(std::string key_, FieldKind kind_, const std::string& cause)
      : SettingsError(cause), key(std::move(key_)), kind(kind_) {}
  std::string key;
  FieldKind kind;
};

// A field the GUI sent that is missing or does not convert.
struct FieldValueError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

using FieldValue = std::variant<std::string, long long, double, Number>;

// The untyped half of the engine.
namespace settings_table {

// Fetches `key` of `section` as `kind` (clamped, "empty is default" and
// `adjust` applied); nullopt for a value that is missing or cannot be read,
// or throws SettingsError for such a value when `required`.
std::optional<FieldValue> fetch(const SettingsFile& file, std::string_view section,
                                std::string_view key, FieldKind kind, bool required,
                                const std::optional<std::pair<double, double>>& clamp,
                                bool empty_is_default, std::string (*adjust)(std::string));

// The stored text of a value of `kind`.
std::string stored_text(FieldKind kind, const FieldValue& value,
                        std::string (*store_as)(const std::string&));

// The members of one JSON object, parsed once.
class JsonFields {
 public:
  // Parses `data` and takes its member object `section`. Throws
  // std::invalid_argument for text that is not JSON or has no such object.
  JsonFields(std::string_view data, std::string_view section);
  ~JsonFields();
  // The member `key` converted by `form`; throws FieldValueError when it is
  // missing or does not convert.
  FieldValue take(const char* key, JsonForm form, std::string (*adjust)(std::string)) const;

 private:
  struct Parsed;
  std::unique_ptr<Parsed> parsed_;
};

template <typename Record>
FieldValue get(const Record& record, const FieldMember<Record>& member) {
  return std::visit([&](auto m) { return FieldValue(record.*m); }, member);
}

template <typename Record>
void set(Record& record, const FieldMember<Record>& member, FieldValue value) {
  std::visit(
      [&](auto m) {
        using Member = std::remove_reference_t<decltype(record.*m)>;
        if constexpr (std::is_same_v<Member, Number>) {
          if (auto* d = std::get_if<double>(&value))
            record.*m = Number(*d);
          else if (auto* i = std::get_if<long long>(&value))
            record.*m = Number(*i);
          else
            record.*m = std::get<Number>(value);
        } else if constexpr (std::is_same_v<Member, double>) {
          if (auto* n = std::get_if<Number>(&value))
            record.*m = n->as_double();
          else
            record.*m = std::get<double>(value);
        } else {
          record.*m = std::get<Member>(std::move(value));
        }
      },
      member);
}

// The rows that are stored, in their store order.
template <typename Record, size_t N>
std::vector<const SettingField<Record>*> in_store_order(const SettingField<Record> (&table)[N]) {
  std::vector<const SettingField<Record>*> rows;
  for (const auto& row : table)
    if (row.store_rank > 0) rows.push_back(&row);
  std::stable_sort(rows.begin(), rows.end(),
                   [](auto* a, auto* b) { return a->store_rank < b->store_rank; });
  return rows;
}

}  // namespace settings_table

// Reads the keys of `section` into `record`, row by row in table order.
// Optional keys that are missing or unreadable keep (or derive) their
// default. The first required key that fails throws RequiredFieldError; the
// rows before it are in `record`, the rows from it on untouched.
template <typename Record, size_t N>
void read_fields(const SettingsFile& file, std::string_view section,
                 const SettingField<Record> (&table)[N], Record& record) {
  for (const auto& row : table) {
    if (row.applies && !row.applies(record)) continue;
    std::optional<FieldValue> value;
    try {
      value = settings_table::fetch(file, section, row.key, row.kind, row.required, row.clamp,
                                    row.empty_is_default, row.adjust);
    } catch (const SettingsError& e) {
      throw RequiredFieldError(row.key, row.kind, e.what());
    }
    if (value)
      settings_table::set(record, row.member, std::move(*value));
    else if (row.derive_default)
      row.derive_default(record);
  }
}

// Stores the stored rows of `record` into `section` (which must exist), in
// store order: keys already there keep their places, new ones are appended.
// Throws SettingsError when a value cannot be stored; keys before it are
// stored by then, so callers store into a copy they write only when whole.
template <typename Record, size_t N>
void store_fields(SettingsFile& file, std::string_view section,
                  const SettingField<Record> (&table)[N], const Record& record) {
  for (const auto* row : settings_table::in_store_order(table))
    file.set(section, row->key,
             settings_table::stored_text(row->kind, settings_table::get(record, row->member),
                                         row->store_as));
}

// Takes the fields the GUI sent (the object `section` of the JSON `data`) in
// store order, handing each converted field to `apply(row, value)` at once.
// Throws std::invalid_argument for data that is not JSON or lacks the
// object (nothing applied), and FieldValueError at the first field missing or
// not converting (the fields before it applied).
template <typename Record, size_t N, typename Apply>
void receive_json_fields(std::string_view data, std::string_view section,
                         const SettingField<Record> (&table)[N], Apply&& apply) {
  const settings_table::JsonFields fields(data, section);
  for (const auto* row : settings_table::in_store_order(table)) {
    if (row->json == JsonForm::none) continue;
    apply(*row, fields.take(row->key, row->json, row->adjust));
  }
}

}  // namespace halvik
