#pragma once

#include <string>

namespace halvik {

// A moment in the machine's local time (time zone and daylight saving of the
// operating system).
struct LocalTime {
  int year = 0, month = 0, day = 0;  // month 1-12
  int hour = 0, minute = 0, second = 0;
  int microsecond = 0;
  int weekday = 0;              // 0 = Sunday
  long utc_offset_seconds = 0;  // east of UTC
};

LocalTime local_time(double epoch_seconds);
// The epoch seconds of a local date and time (daylight saving as the system decides).
double epoch_from_local(const LocalTime& t);

// "14:03:09 on 03/04/21"
std::string display_time(double epoch_seconds);
// "2021_03_04_14_03_09"
std::string file_time(double epoch_seconds);
// "2021-03-04T14:03:09+01:00": ISO 8601 in local time with its offset from
// UTC, whole seconds (the fraction dropped), for machines that read the time.
std::string iso8601_time(double epoch_seconds);

}  // namespace halvik
