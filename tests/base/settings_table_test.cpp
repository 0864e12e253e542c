/*
 * Tests the table-driven mapping between a settings section and a struct: each SettingField row
 * names a key, a kind and a member, and read_fields, store_fields and receive_json_fields walk the
 * rows to fill the struct from a file, store it back by store rank, or hand JSON values to a
 * callback. Sample and kSampleFields make one table with a row of each kind and option, which
 * every test reads or writes to check defaults, clamping, required keys, conditional rows and
 * round trips.
 */
#include "base/settings_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvik {
namespace {

// A small settings file of its own, with one row of every sort.
struct Sample {
  std::string kind = "plain";
  std::string name;
  std::string label;  // defaults to the name
  double level = 0.5;
  long long count = 3;
  // The kept_number row reads "60" as Number(60.0) and stores it back as "60", while the rounded
  // row turns 2.5 into Number(2LL).
  Number interval{60LL};
  Number rounded{0LL};
  std::string secret;
  std::string subject = "default subject";
  double only_special = 0;
};

using K = FieldKind;
using J = JsonForm;

// Rows are read in listed order, so label's derive_default sees the name read just before it;
// store_rank orders storing and JSON intake, and subject, with no store_rank, is not written by
// store_fields.
const SettingField<Sample> kSampleFields[] = {
    {.key = "kind", .kind = K::text, .member = &Sample::kind, .store_rank = 8},
    {.key = "name",
     .kind = K::text,
     .member = &Sample::name,
     .required = true,
     .store_rank = 2,
     .json = J::as_sent},
    {.key = "label",
     .kind = K::text,
     .member = &Sample::label,
     .derive_default = [](Sample& s) { s.label = s.name; },
     .store_rank = 3,
     .json = J::text_form},
    {.key = "level",
     .kind = K::number,
     .member = &Sample::level,
     .clamp = {{0.1, 1}},
     .store_rank = 1,
     .json = J::number},
    {.key = "count",
     .kind = K::integer,
     .member = &Sample::count,
     .store_rank = 4,
     .json = J::integer},
    {.key = "interval",
     .kind = K::kept_number,
     .member = &Sample::interval,
     .store_rank = 5,
     .json = J::number},
    {.key = "rounded", .kind = K::rounded, .member = &Sample::rounded, .store_rank = 6},
    {.key = "secret",
     .kind = K::password,
     .member = &Sample::secret,
     .store_rank = 7,
     .json = J::password},
    {.key = "subject", .kind = K::text, .member = &Sample::subject, .empty_is_default = true},
    {.key = "only_special",
     .kind = K::number,
     .member = &Sample::only_special,
     .required = true,
     .applies = [](const Sample& s) { return s.kind == "special"; }},
};

// Parses text and reads section S into a default Sample.
Sample read_text(const std::string& text) {
  Sample s;
  read_fields(SettingsFile::parse(text), "S", kSampleFields, s);
  return s;
}

TEST(SettingsTable, MissingAndUnreadableOptionalKeysTakeTheirDefaults) {
  // An optional key that is missing or does not parse as its kind keeps the member's default, here
  // level = x and count = 1.5, and empty_is_default makes an empty subject keep its default too.
  const Sample s = read_text("[S]\nname = N\nlevel = x\ncount = 1.5\nsubject =\n");
  EXPECT_EQ(s.name, "N");
  EXPECT_EQ(s.label, "N");  // derived from the key read before it
  EXPECT_EQ(s.level, 0.5);
  EXPECT_EQ(s.count, 3);
  EXPECT_EQ(s.interval, Number(60LL));
  EXPECT_EQ(s.subject, "default subject");
}

TEST(SettingsTable, ReadsEveryKindWithItsRules) {
  // Text values are expanded, so %% gives %; level 7 is clamped into 0.1 to 1, kept_number keeps
  // the double 60.0, rounded turns 2.5 into the integer 2, and *** as a password reads as empty.
  const Sample s = read_text(
      "[S]\nname = N\nlabel = L %% x\nlevel = 7\ncount = -4\ninterval = 60\nrounded = 2.5\n"
      "secret = c2VjcmV0\nsubject = hello\n");
  EXPECT_EQ(s.label, "L % x");
  EXPECT_EQ(s.level, 1.0);  // clamped
  EXPECT_EQ(s.count, -4);
  EXPECT_EQ(s.interval, Number(60.0));
  EXPECT_EQ(s.rounded, Number(2LL));
  EXPECT_EQ(s.secret, "secret");
  EXPECT_EQ(s.subject, "hello");
  EXPECT_EQ(read_text("[S]\nname = N\nsecret = ***\n").secret, "");
}

TEST(SettingsTable, ARequiredKeyEndsTheReadingAndIsNamed) {
  // A missing required key throws RequiredFieldError naming the key and its kind; rows before it
  // are already set and rows after it are not read, so level keeps 0.5.
  Sample s;
  try {
    read_fields(SettingsFile::parse("[S]\nkind = special\nlevel = 0.2\n"), "S", kSampleFields, s);
    FAIL() << "read";
  } catch (const RequiredFieldError& e) {
    EXPECT_EQ(e.key, "name");
    EXPECT_EQ(e.kind, K::text);
  }
  EXPECT_EQ(s.kind, "special");
  EXPECT_EQ(s.level, 0.5);  // after the failed key: untouched

  // A row that does not apply is not read, required or not.
  EXPECT_NO_THROW(read_text("[S]\nname = N\n"));
  // With kind special, only_special applies and is required, so reading fails without it.
  EXPECT_THROW(read_text("[S]\nkind = special\nname = N\n"), RequiredFieldError);
  EXPECT_EQ(read_text("[S]\nkind = special\nname = N\nonly_special = 4\n").only_special, 4);
}

TEST(SettingsTable, StoresInStoreOrderKeepingPlacesAndReadsBackTheSame) {
  // store_fields updates keys already present in place and appends the others by store rank,
  // keeping keys outside the table: count stays first and other second, then level, name, label,
  // interval, rounded, secret and kind follow by rank, and reading the text back gives the same
  // secret, label and rounded.
  SettingsFile file = SettingsFile::parse("[S]\ncount = 9\nother = kept\n");
  Sample s;
  s.name = "N";
  s.label = "L";
  s.level = 0.25;
  s.rounded = Number(7LL);
  s.secret = "pässword";
  store_fields(file, "S", kSampleFields, s);
  std::vector<std::string> keys;
  for (const auto& [key, value] : file.entries("S")) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"count", "other", "level", "name", "label", "interval",
                                            "rounded", "secret", "kind"}));
  EXPECT_EQ(file.raw("S", "level"), "0.25");
  EXPECT_EQ(file.raw("S", "interval"), "60");
  EXPECT_FALSE(file.has_key("S", "subject"));  // never stored

  Sample back;
  read_fields(SettingsFile::parse(file.to_text()), "S", kSampleFields, back);
  EXPECT_EQ(back.secret, s.secret);
  EXPECT_EQ(back.label, s.label);
  EXPECT_EQ(back.rounded, s.rounded);
}

TEST(SettingsTable, TakesJsonFieldsInStoreOrderUntilOneFails) {
  // receive_json_fields visits the rows of the S object in store rank order and converts each
  // present value to its row's kind, as "0.75" to 0.75, 12 to "12" and 2.9 to 2; the first value
  // that cannot convert throws FieldValueError after earlier rows were applied, and bad JSON or a
  // missing section throws std::invalid_argument.
  std::vector<std::string> taken;
  Sample s;
  auto apply = [&](const SettingField<Sample>& row, FieldValue v) {
    taken.push_back(row.key);
    settings_table::set(s, row.member, std::move(v));
  };
  receive_json_fields(
      R"({"S": {"level": "0.75", "name": "N", "label": 12, "count": 2.9, "interval": 5,
                "secret": "c2VjcmV0"}})",
      "S", kSampleFields, apply);
  EXPECT_EQ(taken,
            (std::vector<std::string>{"level", "name", "label", "count", "interval", "secret"}));
  EXPECT_EQ(s.level, 0.75);
  EXPECT_EQ(s.label, "12");
  EXPECT_EQ(s.count, 2);
  EXPECT_EQ(s.interval, Number(5.0));
  EXPECT_EQ(s.secret, "secret");

  taken.clear();
  EXPECT_THROW(receive_json_fields(R"({"S": {"level": 1, "name": 5}})", "S", kSampleFields, apply),
               FieldValueError);
  EXPECT_EQ(taken, std::vector<std::string>{"level"});
  EXPECT_THROW(receive_json_fields("{", "S", kSampleFields, apply), std::invalid_argument);
  EXPECT_THROW(receive_json_fields(R"({"T": {}})", "S", kSampleFields, apply),
               std::invalid_argument);
}

}  // namespace
}  // namespace halvik
