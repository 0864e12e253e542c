/*
 * Turns a double into the station's text via std::to_chars, choosing scientific or fixed form by
 * magnitude.
 */
#include "app/text_form.h"

#include <charconv>
#include <cmath>

namespace halvik {

std::string double_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  const double magnitude = std::fabs(value);
  const bool exponent = magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16);
  auto result = std::to_chars(buf, buf + sizeof buf, value,
                              exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, result.ptr);
  // Fixed text of a whole value gets ".0" appended, so 60 becomes "60.0"; zero takes this path
  // too.
  if (!exponent && text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace halvik
