/*
 * Pins the text formats of the tracking files: how text is split into lines, how tone tracking
 * lines are written and parsed, and how instance lines with their optional marker field are
 * written and parsed. Writers and parsers are checked against each other, so a written time reads
 * back bit for bit.
 */
#include "redundancy/tracking_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvik {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(TrackingFiles, LinesEndInLfCrLfOrCr) {
  // "\r\n" counts as one ending; a last line without an ending still counts, while a trailing
  // ending adds no empty line, so "\n\r\n\r" gives three empty lines.
  EXPECT_THAT(split_tracking_lines(""), IsEmpty());
  EXPECT_THAT(split_tracking_lines("a\n"), ElementsAre("a"));
  EXPECT_THAT(split_tracking_lines("a\r\nb\rc\nd"), ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(split_tracking_lines("\n\r\n\r"), ElementsAre("", "", ""));
  EXPECT_THAT(split_tracking_lines("a\n\nb"), ElementsAre("a", "", "b"));
}

TEST(ToneTrackingFile, LinesHoldDescriptionTimeAndDelay) {
  EXPECT_EQ(tone_tracking_line("Engine 1 Station 5", 1614870000.25, 30),
            "Engine 1 Station 5\t1614870000.25\t30\n");
  // A whole-number time is still written with a fraction: 1614870000 becomes "1614870000.0".
  EXPECT_EQ(tone_tracking_line("E", 1614870000, 0), "E\t1614870000.0\t0\n");
  // The shortest text that reads back to the same time.
  EXPECT_EQ(tone_tracking_line("E", 1614870000.1, 0), "E\t1614870000.1\t0\n");
}

TEST(ToneTrackingFile, ReadsDescriptionsAndTimesOfEveryLine) {
  // The parser keeps only description and time: a line without a delay, and a line with an extra
  // fourth field, both parse.
  auto entries = parse_tone_tracking("A\t1614870000.25\t0\r\nB\t1614870010.0\r" +
                                     std::string("C\t5\t30\textra\n"));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (ToneTrackingEntry{"A", 1614870000.25}));
  EXPECT_EQ(entries[1], (ToneTrackingEntry{"B", 1614870010.0}));
  EXPECT_EQ(entries[2], (ToneTrackingEntry{"C", 5.0}));
  EXPECT_THAT(parse_tone_tracking(""), IsEmpty());
  // Written and read back: the same time to the last bit.
  const double t = 1614870000.123456789;
  EXPECT_EQ(parse_tone_tracking(tone_tracking_line("D", t, 0)).at(0).alert_time, t);
}

TEST(ToneTrackingFile, ALineWithoutATimeFailsTheRead) {
  // In turn: no tab at all, a time that is no number, an empty line between two good ones (empty
  // lines are not skipped), and an empty time field.
  for (const char* text : {"A\n", "A\tsoon\t0\n", "A\t1.0\n\nB\t2.0\n", "A\t\t0\n"}) {
    EXPECT_THROW(parse_tone_tracking(text), TrackingFormatError) << text;
  }
}

TEST(InstanceTrackingFile, LinesAndMarkers) {
  EXPECT_EQ(instance_line("HVK delay of 30 seconds", 1614870000.25),
            "HVK delay of 30 seconds\t1614870000.25\n");
  // Passing true adds the marker field "1".
  EXPECT_EQ(instance_line("B", 1614870000, true), "B\t1614870000.0\t1\n");

  // A line without a tab yields no value, while a tab followed by a bad time throws, as checked at
  // the end.
  EXPECT_FALSE(parse_instance_line("no tab here"));
  EXPECT_FALSE(parse_instance_line(""));
  auto plain = parse_instance_line("A\t100.5");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->alias, "A");
  EXPECT_EQ(plain->saved_time, 100.5);
  EXPECT_FALSE(plain->marker);
  EXPECT_FALSE(plain->notified());

  auto marked = parse_instance_line("A\t100.5\t1");
  ASSERT_TRUE(marked && marked->marker);
  EXPECT_TRUE(marked->notified());
  auto zero = parse_instance_line("A\t100.5\t0");
  ASSERT_TRUE(zero && zero->marker);  // logged as sent, but not notified
  EXPECT_FALSE(zero->notified());
  // A third field other than 0 or 1, here "yes", is not taken as a marker, yet the line still
  // parses.
  auto word = parse_instance_line("A\t100.5\tyes");
  ASSERT_TRUE(word);
  EXPECT_FALSE(word->marker);

  EXPECT_THROW(parse_instance_line("A\tyesterday"), TrackingFormatError);
  EXPECT_THROW(parse_instance_line("A\t"), TrackingFormatError);
}

}  // namespace
}  // namespace halvik
