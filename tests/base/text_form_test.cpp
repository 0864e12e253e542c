/*
 * Checks double_text, which writes a double in the shortest form that reads back the same, with .0
 * on whole numbers and exponent form below 1e-4 and from 1e16 up, and json_nesting_within, which
 * tells whether brackets outside JSON strings nest no deeper than a limit.
 */
#include "base/text_form.h"

#include <gtest/gtest.h>

namespace halvik {
namespace {

TEST(DoubleText, MatchesTheStationsTextForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {60.0, "60.0"},
      {0.05, "0.05"},
      {-0.012, "-0.012"},
      {1614870000.25, "1614870000.25"},
      {1e-05, "1e-05"},
      {1.5e-05, "1.5e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1000.3170731707318, "1000.3170731707318"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(double_text(c.value), c.text) << c.text;
}

TEST(JsonNesting, CountsBracketsOutsideStrings) {
  // Brackets inside strings do not count, and 60000 opening brackets still give false.
  const struct {
    std::string text;
    bool within_two;
  } cases[] = {
      {"", true},
      {"1", true},
      {"[[1]]", true},
      {"[[[1]]]", false},
      {R"({"a": [1], "b": {"c": 2}})", true},
      {R"({"a": [{"c": 2}]})", false},
      {R"(["[[[", "{{{"])", true},
      // An escaped quote stays in the string; an escaped backslash ends before it.
      {R"(["\"[[[", [1]])", true},
      {R"(["\\", [[1]]])", false},
      {"]]]][[", true},
      {std::string(60000, '['), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_nesting_within(c.text, 2), c.within_two) << c.text.substr(0, 40);
}

}  // namespace
}  // namespace halvik
