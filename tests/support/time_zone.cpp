#include "support/time_zone.h"

#include <cstdlib>
#include <ctime>

namespace halvik::test {

ScopedTimeZone::ScopedTimeZone(const std::string& zone) {
  if (const char* old = std::getenv("TZ")) saved_ = old;
  setenv("TZ", zone.c_str(), 1);
  tzset();  // localtime_r need not look at TZ again by itself
}

ScopedTimeZone::~ScopedTimeZone() {
  if (saved_)
    setenv("TZ", saved_->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace halvik::test
