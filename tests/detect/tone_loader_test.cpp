/*
 * Checks that repeated_section_lines reports each repeated section header once, in the order its
 * repeat is met. Only lines starting with a bracket count, and lines may also end in bare carriage
 * returns.
 */
#include "detect/tone_loader.h"

#include <gtest/gtest.h>

namespace halvik {
namespace {

TEST(RepeatedSectionLines, OnlyLinesStartingWithABracket) {
  EXPECT_EQ(repeated_section_lines("[A]\n [A]\n[A] \r\n[B]\n[A]\nx=[B]\n"),
            std::vector<std::string>{"[A]"});
  EXPECT_EQ(repeated_section_lines("[B]\n[A]\n[B]\n[A]\n[B]\n"),
            (std::vector<std::string>{"[B]", "[A]"}));
  EXPECT_EQ(repeated_section_lines("\xEF\xBB\xBF[A]\r[B]\r[A]\r"), std::vector<std::string>{"[A]"});
}

}  // namespace
}  // namespace halvik
