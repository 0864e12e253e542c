#pragma once

#include <optional>
#include <string>

namespace halvik::test {

// Sets the process's local time zone (TZ, in POSIX form such as
// "CET-1CEST,M3.5.0,M10.5.0/3", which needs no zone files) for the life of
// the object, then puts back the one before.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace halvik::test
