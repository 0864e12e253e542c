/*
 * Converts epoch seconds to and from local broken-down time and formats them as text. Every
 * conversion goes through localtime_r or mktime, so the system's time zone and daylight saving
 * apply.
 */
#include "base/local_time.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace halvik {

LocalTime local_time(double epoch_seconds) {
  double whole = std::floor(epoch_seconds);
  // floor keeps the fraction non-negative for times before the epoch: -1.25 gives whole -2 and
  // 750000 microseconds. The clamp keeps floating rounding of a fraction just under one inside
  // 0-999999.
  auto micros = static_cast<int>(std::floor((epoch_seconds - whole) * 1e6));
  if (micros > 999999) micros = 999999;
  std::time_t t = static_cast<std::time_t>(whole);
  std::tm tm{};
  localtime_r(&t, &tm);
  LocalTime out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.microsecond = micros;
  out.weekday = tm.tm_wday;
  out.utc_offset_seconds = tm.tm_gmtoff;
  return out;
}

double epoch_from_local(const LocalTime& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // -1 lets mktime decide whether daylight saving applies; a skipped or repeated local hour is
  // resolved as the system chooses.
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm)) + t.microsecond / 1e6;
}

namespace {
std::string format_local(double epoch_seconds, const char* format) {
  std::time_t t = static_cast<std::time_t>(std::floor(epoch_seconds));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit, which would give an empty string.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}
}  // namespace

std::string display_time(double epoch_seconds) {
  return format_local(epoch_seconds, "%H:%M:%S on %m/%d/%y");
}

std::string file_time(double epoch_seconds) {
  return format_local(epoch_seconds, "%Y_%m_%d_%H_%M_%S");
}

std::string iso8601_time(double epoch_seconds) {
  const LocalTime t = local_time(epoch_seconds);
  // The sign is printed apart from the magnitude: an offset of -18000 seconds is 300 minutes and
  // prints as "-05:00".
  const long offset_minutes = std::labs(t.utc_offset_seconds) / 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", t.year, t.month,
                t.day, t.hour, t.minute, t.second, t.utc_offset_seconds < 0 ? '-' : '+',
                offset_minutes / 60, offset_minutes % 60);
  return buf;
}

}  // namespace halvik
