/*
 * Checks that iso8601_time prints the local wall-clock time, down to the second, under several
 * POSIX TZ strings. The offset it prints is the one in force at that instant, which covers
 * daylight saving, a half-hour offset and a time before 1970.
 */
#include "base/local_time.h"

#include <gtest/gtest.h>

#include <string>

#include "support/time_zone.h"

namespace halvik {
namespace {

TEST(Iso8601Time, LocalTimeWithTheOffsetInForceThen) {
  const struct {
    const char* zone;
    double epoch;
    std::string text;
  } cases[] = {
      {"UTC0", 1614862989.75, "2021-03-04T13:03:09+00:00"},  // the fraction dropped
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1614862989, "2021-03-04T14:03:09+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1625248800, "2021-07-02T20:00:00+02:00"},
      {"EST5EDT", 1614862989, "2021-03-04T08:03:09-05:00"},
      {"NST3:30NDT", 1614862989, "2021-03-04T09:33:09-03:30"},
      // Before the epoch, across a day boundary.
      {"UTC0", -1.5, "1969-12-31T23:59:58+00:00"},
  };
  // The -1.5 case expects 23:59:58, so the fraction is dropped toward the earlier second (floor).
  // Truncating toward zero would give 23:59:59.
  for (const auto& c : cases) {
    test::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(iso8601_time(c.epoch), c.text) << c.zone << " " << c.epoch;
  }
}

}  // namespace
}  // namespace halvik
