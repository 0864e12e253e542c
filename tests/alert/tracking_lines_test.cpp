/*
 * Checks the text form of tracking lines: tracking_line builds a tab-separated description, time
 * and third field; text_lines splits text into lines; parse_tracking_line reads a line back; and
 * bracketed_list renders lines for the log.
 */
#include "alert/tracking_lines.h"

#include <gtest/gtest.h>

namespace halvik {
namespace {

TEST(TrackingLines, TheLineOfADispatchedPageReadsBack) {
  const std::string line = tracking_line("Engine 1", 1614870000.25, 30);
  EXPECT_EQ(line, "Engine 1\t1614870000.25\t30\n");
  const auto parsed = parse_tracking_line(text_lines(line).at(0));
  EXPECT_EQ(parsed.description, "Engine 1");
  EXPECT_EQ(parsed.time, 1614870000.25);
}

TEST(TrackingLines, EveryLineEndCounts) {
  EXPECT_EQ(text_lines("a\r\nb\rc\nd"), (std::vector<std::string>{"a", "b", "c", "d"}));
  // A trailing line end adds no empty last line, but an empty line between two line ends is kept.
  EXPECT_EQ(text_lines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(text_lines("").empty());
}

TEST(TrackingLines, ALineWithoutATimeOrWithABadOneIsRefused) {
  for (const char* bad : {"Engine 1", "Engine 1\tsoon\t0", "", "Engine 1\t\t0"})
    EXPECT_THROW(parse_tracking_line(bad), std::invalid_argument) << bad;
  // Fields past the time are ignored, and the third field may be left out.
  EXPECT_EQ(parse_tracking_line("Engine 1\t5\textra\tfields").time, 5);
  EXPECT_EQ(parse_tracking_line("Engine 1\t5").time, 5);
}

TEST(TrackingLines, LinesReadAreLoggedAsABracketedList) {
  // An entry holding a single quote is wrapped in double quotes instead of single ones.
  EXPECT_EQ(bracketed_list({"a\t1.0\t0", "O'Brien\t2.0\t0"}), "['a\t1.0\t0', \"O'Brien\t2.0\t0\"]");
  EXPECT_EQ(bracketed_list({}), "[]");
}

}  // namespace
}  // namespace halvik
