/*
 * Tests the text helpers used on a page: the exclusion window check, recipient list preparation,
 * placeholder filling in subject, body and command, the display time, recording names, and when
 * the text e-mail is due. The parameterised suites name each case from its name field so a failure
 * points at the edge it covers. Every time is built by at() on 4 March 2021. Placeholder
 * expectations are written with <base> and <time> marks that expand fills in from the same page
 * time before comparing.
 */
#include "alert/page_text.h"

#include <gtest/gtest.h>

#include "base/local_time.h"
#include "support/captured_log.h"

namespace halvik {
namespace {

// Microseconds default to 0; only the half-second case and the logging test set them.
LocalTime at(int hour, int minute, int second, int micros = 0) {
  LocalTime t;
  t.year = 2021;
  t.month = 3;
  t.day = 4;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.microsecond = micros;
  return t;
}

// One row: both window ends as text, the moment checked, and whether the window must count as
// open.
struct WindowCase {
  const char* name;
  const char* from;
  const char* to;
  LocalTime now;
  bool open;
};

class ExclusionWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ExclusionWindowTest, OpensStrictlyBetweenItsEnds) {
  test::CapturedLog log;
  const auto& c = GetParam();
  EXPECT_EQ(exclusion_window_open(c.from, c.to, c.now), c.open);
}

// Open only strictly between the ends: exactly 22:00:00 is closed, yet 22:00:00.5 is open. Seconds
// on an end are dropped, so "07:30:45" starts at 07:30 and 07:30:10 is inside. Blanks around parts
// are allowed, equal ends never open, and an end without a colon, with hour 24 or with a
// non-number leaves it closed.
INSTANTIATE_TEST_SUITE_P(
    Edges, ExclusionWindowTest,
    ::testing::Values(
        WindowCase{"night_2330", "22:00", "06:00", at(23, 30, 0), true},
        WindowCase{"night_055959", "22:00", "06:00", at(5, 59, 59), true},
        WindowCase{"night_0600_exactly", "22:00", "06:00", at(6, 0, 0), false},
        WindowCase{"night_2200_exactly", "22:00", "06:00", at(22, 0, 0), false},
        WindowCase{"night_2200_and_a_half_second", "22:00", "06:00", at(22, 0, 0, 500000), true},
        WindowCase{"day_0800_exactly", "08:00", "17:00", at(8, 0, 0), false},
        WindowCase{"day_noon", "08:00", "17:00", at(12, 0, 0), true},
        WindowCase{"day_1700_exactly", "08:00", "17:00", at(17, 0, 0), false},
        WindowCase{"day_after", "08:00", "17:00", at(17, 0, 1), false},
        WindowCase{"default_never", "00:00", "00:00", at(12, 0, 0), false},
        WindowCase{"equal_never", "09:15", "09:15", at(9, 15, 30), false},
        WindowCase{"seconds_ignored", "07:30:45", "08:00", at(7, 30, 10), true},
        WindowCase{"blanks_around", " 7 : 30 ", "08:00", at(7, 45, 0), true},
        WindowCase{"no_minute_is_closed", "0730", "08:00", at(7, 45, 0), false},
        WindowCase{"hour_out_of_range_is_closed", "24:00", "08:00", at(7, 45, 0), false},
        WindowCase{"not_a_number_is_closed", "ab:00", "08:00", at(7, 45, 0), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExclusionWindow, LogsStartEndAndNowOrTheFailure) {
  test::CapturedLog log;
  // The start is logged as 07:30:00 since its seconds are dropped; now keeps its microseconds as
  // six digits, .001234.
  exclusion_window_open("07:30:45", "08:00", at(7, 31, 2, 1234));
  EXPECT_TRUE(log.has_line("2021-03-04 07:30:00"));
  EXPECT_TRUE(log.has_line("2021-03-04 08:00:00"));
  EXPECT_TRUE(log.has_line("2021-03-04 07:31:02.001234"));
  log.clear();
  // With no microseconds the logged time has no fraction.
  exclusion_window_open("07:30", "08:00", at(7, 31, 2));
  EXPECT_TRUE(log.has_line("2021-03-04 07:31:02"));
  log.clear();
  // A bad end logs the text it could not read and no date at all.
  exclusion_window_open("0730", "08:00", at(7, 31, 2));
  EXPECT_NE(log.text().find("0730"), std::string::npos);
  EXPECT_EQ(log.text().find("2021-03-04"), std::string::npos);
}

// One row: the recipient list, whether the window is open, the excluded addresses and the expected
// result.
struct ListCase {
  const char* name;
  const char* list;
  bool open;
  const char* exclude;
  const char* prepared;
};

class PrepareListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(PrepareListTest, Prepares) {
  const auto& c = GetParam();
  EXPECT_EQ(prepare_list(c.list, c.open, c.exclude), c.prepared);
}

// When open, a recipient whose trimmed text equals an excluded address exactly and case for case
// is dropped, empty pieces go, and the rest are joined by bare commas; "b" removes nothing and
// "bob@" spares "jimbob@". When closed, a non-empty list gets one trailing comma unless it already
// ends in one, and an empty list stays empty.
INSTANTIATE_TEST_SUITE_P(
    Lists, PrepareListTest,
    ::testing::Values(
        ListCase{"inside_drops_the_excluded", "a@x.org, b@x.org", true, "b@x.org", "a@x.org"},
        ListCase{"outside_adds_a_comma", "a@x.org, b@x.org", false, "b@x.org", "a@x.org, b@x.org,"},
        ListCase{"trailing_comma_kept", "a@x.org,", false, "", "a@x.org,"},
        ListCase{"empty_stays_empty", "", false, "", ""},
        ListCase{"only_equal_pieces_go", "bob@x.org,jimbob@x.org", true, " bob@x.org ",
                 "jimbob@x.org"},
        ListCase{"exclusion_without_at_excludes_nothing", " a@x.org ,, b@x.org", true, "b",
                 "a@x.org,b@x.org"},
        ListCase{"case_sensitive", "A@x.org", true, "a@x.org", "A@x.org"},
        ListCase{"everyone_excluded", "a@x.org,b@x.org", true, "b@x.org,a@x.org", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The page of every placeholder case: 14:03:09 on 4 March 2021.
double page_time() {
  // Converts the fixed local time 14:03:09 to seconds for the fill functions.
  return epoch_from_local(at(14, 3, 9));
}

// Selects which of the three fill functions a row checks.
enum class Filled { subject, body, command };

struct PlaceholderCase {
  const char* name;
  Filled text;
  const char* templ;
  const char* description;
  // "<base>" stands for the recording base name, "<time>" for the display time.
  const char* expected;
};

// Replaces every <base> first, then every <time>, using the same page time the fill functions
// receive.
std::string expand(std::string text, const std::string& base) {
  for (const auto& [mark, value] :
       {std::pair<std::string, std::string>{"<base>", base}, {"<time>", display_time(page_time())}})
    for (size_t at; (at = text.find(mark)) != std::string::npos;)
      text.replace(at, mark.size(), value);
  return text;
}

class PlaceholderTest : public ::testing::TestWithParam<PlaceholderCase> {};

TEST_P(PlaceholderTest, FilledInOnePass) {
  const auto& c = GetParam();
  // The base name is computed from the same description and time, so the expected text can use it.
  const RecordingNames names = recording_names(c.description, page_time());
  std::string filled;
  switch (c.text) {
    case Filled::subject:
      filled = fill_subject(c.templ, c.description, page_time());
      break;
    case Filled::body:
      filled = fill_body(c.templ, c.description, names, page_time());
      break;
    case Filled::command:
      filled = fill_command(c.templ, c.description, names, page_time());
      break;
  }
  EXPECT_EQ(filled, expand(c.expected, names.base));
}

// The description is inserted once and not scanned again, so a [t], [mp3] or [d] inside it stays
// literal. The subject leaves file marks alone, the body gives bare file names, the command gives
// ./audio/ paths; upper-case, unknown marks and a lone [ stay as written.
INSTANTIATE_TEST_SUITE_P(
    Texts, PlaceholderTest,
    ::testing::Values(
        PlaceholderCase{"subject_default", Filled::subject, "[d] Page Received at [t]",
                        "Station 5 Fire", "Station 5 Fire Page Received at <time>"},
        PlaceholderCase{"subject_leaves_file_placeholders", Filled::subject, "[d] at [t] ([mp3])",
                        "Engine 1", "Engine 1 at <time> ([mp3])"},
        PlaceholderCase{"subject_description_with_t", Filled::subject, "[d] at [t]",
                        "Station 5 [t]", "Station 5 [t] at <time>"},
        PlaceholderCase{"body_names_files", Filled::body, "[d]: [mp3] [amr] [wav] [t] [x]",
                        "Engine 1", "Engine 1: <base>.mp3 <base>.amr <base>.wav <time> [x]"},
        PlaceholderCase{"body_description_with_mp3", Filled::body, "[d] [mp3] at [t]", "Fire [mp3]",
                        "Fire [mp3] <base>.mp3 at <time>"},
        PlaceholderCase{"body_description_with_t", Filled::body, "[d] / [wav]", "Station [t]",
                        "Station [t] / <base>.wav"},
        PlaceholderCase{"body_description_with_d", Filled::body, "[d][d]", "[d]", "[d][d]"},
        PlaceholderCase{"command_names_paths", Filled::command, "cp [mp3] [amr] [wav] /x [d] [t]",
                        "Engine 1",
                        "cp ./audio/<base>.mp3 ./audio/<base>.amr ./audio/<base>.wav /x Engine 1 "
                        "<time>"},
        PlaceholderCase{"command_description_with_wav", Filled::command, "echo '[d]' [wav]",
                        "Tank [wav]", "echo 'Tank [wav]' ./audio/<base>.wav"},
        PlaceholderCase{"case_sensitive_and_unknown_kept", Filled::command, "[T] [D] [mp] [", "A",
                        "[T] [D] [mp] ["},
        PlaceholderCase{"adjacent", Filled::body, "[t][d][t]", "B", "<time>B<time>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Placeholders, DisplayTimeAndBaseNameOfADescriptionWithT) {
  // Hours, minutes and seconds, then month/day/two-digit year: 03/04/21 is 4 March.
  ASSERT_EQ(display_time(page_time()), "14:03:09 on 03/04/21");
  // Spaces become underscores, brackets are kept, and the date and time follow as
  // _2021_03_04_14_03_09.
  EXPECT_EQ(recording_names("Station 5 [t]", page_time()).base,
            "Station_5_[t]_2021_03_04_14_03_09");
}

// The text e-mail goes before the recording, after it, or both times; any
// other value (written otherwise, or empty) sends it at neither.
TEST(TextMailDue, BeforeAfterOrBothTimes) {
  // The match is exact and case-sensitive: "Before Record" and "after" count as neither time.
  const struct {
    const char* when;
    bool before, after;
  } cases[] = {{"before record", true, false},
               {"after record", false, true},
               {"both", true, true},
               {"", false, false},
               {"Before Record", false, false},
               {"after", false, false}};
  for (const auto& c : cases) {
    // true asks about the moment before the recording, false about the moment after it.
    EXPECT_EQ(text_mail_due(c.when, true), c.before) << c.when;
    EXPECT_EQ(text_mail_due(c.when, false), c.after) << c.when;
  }
}

TEST(RecordingNames, PathsAndFileNames) {
  const RecordingNames names = recording_names("Station 5 Fire", epoch_from_local(at(14, 3, 9)));
  // The WAV and AMR paths carry the ./audio/ folder; mp3_file gives the bare name.
  EXPECT_EQ(names.wav_path(), "./audio/Station_5_Fire_2021_03_04_14_03_09.wav");
  EXPECT_EQ(names.amr_path(), "./audio/Station_5_Fire_2021_03_04_14_03_09.amr");
  EXPECT_EQ(names.mp3_file(), "Station_5_Fire_2021_03_04_14_03_09.mp3");
}

}  // namespace
}  // namespace halvik
