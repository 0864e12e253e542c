#include "base/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvik {
namespace {

using ::testing::ElementsAreArray;

TEST(SplitLines, EveryPlatformsLineEndsReadAlike) {
  const struct {
    std::string text;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      // A final line end adds no empty line, whichever it is.
      {"a\n", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r", {"a"}},
      {"a\nb", {"a", "b"}},
      // "\r\n" is one line end; "\n\r" two.
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"a\n\rb", {"a", "", "b"}},
      // Empty lines count, also at the start.
      {"\n", {""}},
      {"\n\r\n\r", {"", "", ""}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"\na", {"", "a"}},
      // Other white space belongs to the line.
      {" a \t\n\v\f", {" a \t", "\v\f"}},
  };
  for (const auto& c : cases)
    EXPECT_THAT(split_lines(c.text), ElementsAreArray(c.lines)) << testing::PrintToString(c.text);
}

TEST(Trim, EachKindDropsItsOwnCharactersAtTheEndsOnly) {
  const struct {
    std::string text;
    std::string_view trimmed;        // trim
    std::string_view start_trimmed;  // trim_start
    std::string_view blank_trimmed;  // trim_blanks
  } cases[] = {
      {"", "", "", ""},
      {" \t\r\n\v\f", "", "", "\r\n\v\f"},
      {"a", "a", "a", "a"},
      {"  a b  ", "a b", "a b  ", "a b"},
      {"\ta\t", "a", "a\t", "a"},
      // Line ends and controls count as white space only for trim; to
      // trim_blanks they are part of the value.
      {"a@x.org\r\n", "a@x.org", "a@x.org\r\n", "a@x.org\r\n"},
      {"\r\n a", "a", "a", "\r\n a"},
      {"\v a \f", "a", "a \f", "\v a \f"},
      // Inside the text nothing is dropped.
      {" a \n b ", "a \n b", "a \n b ", "a \n b"},
      // Other bytes are no white space: NUL, non-breaking space in UTF-8.
      {std::string("\0a", 2), std::string_view("\0a", 2), std::string_view("\0a", 2),
       std::string_view("\0a", 2)},
      {"\xC2\xA0"
       "a",
       "\xC2\xA0"
       "a",
       "\xC2\xA0"
       "a",
       "\xC2\xA0"
       "a"},
  };
  for (const auto& c : cases) {
    const std::string shown = testing::PrintToString(c.text);
    EXPECT_EQ(trim(c.text), c.trimmed) << shown;
    EXPECT_EQ(trim_start(c.text), c.start_trimmed) << shown;
    EXPECT_EQ(trim_blanks(c.text), c.blank_trimmed) << shown;
  }
}

TEST(Lowercase, ChangesOnlyAsciiLetters) {
  const struct {
    std::string text;
    std::string lower;
  } cases[] = {
      {"", ""},
      {"HVK_Tracking_File", "hvk_tracking_file"},
      {"Basic ", "basic "},
      {"az@[]`{", "az@[]`{"},
      // UTF-8 beyond ASCII stays as it is ("Ä" is not "ä" here).
      {"\xC3\x84RZ", "\xC3\x84rz"},
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(lowercase(c.text), c.lower) << c.lower;
}

TEST(ListItems, TrimsEachItemAndLeavesOutEmptyOnes) {
  const struct {
    std::string text;
    char separator;
    std::vector<std::string_view> items;
  } cases[] = {
      {"", ',', {}},
      {" , ,", ',', {}},
      {"page", ',', {"page"}},
      {"page, recording", ',', {"page", "recording"}},
      {" Zug 1 ,Zug 2,,\tZug 3\n,", ',', {"Zug 1", "Zug 2", "Zug 3"}},
      {"a;b, c", ';', {"a", "b, c"}},
  };
  for (const auto& c : cases)
    EXPECT_THAT(list_items(c.text, c.separator), ElementsAreArray(c.items)) << c.text;
}

}  // namespace
}  // namespace halvik
