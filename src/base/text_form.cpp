/*
 * Converts numbers to and from text and checks text for UTF-8 and for JSON nesting depth.
 * parse_int and parse_double check a strict decimal grammar themselves before std::from_chars
 * converts, so only plain decimal text is accepted. double_text writes std::to_chars' shortest
 * form that reads back as the same double.
 */
#include "base/text_form.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace halvik {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Skips a run of digits starting at `pos`; returns how many there were.
size_t skip_digits(std::string_view text, size_t& pos) {
  const size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  return pos - start;
}

}  // namespace

std::string fixed_text(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Fixed notation is used from 1e-4 up to below 1e16, scientific outside that range. Fixed text
// gains ".0" when it has no point: 60 gives "60.0", 0 gives "0.0", and 1e20 gives "1e+20".
std::string double_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  const double magnitude = std::fabs(value);
  const bool exponent = magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16);
  auto result = std::to_chars(buf, buf + sizeof buf, value,
                              exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, result.ptr);
  if (!exponent && text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::optional<long long> parse_int(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);  // from_chars takes "-" only
  // Only an optional "-" and digits may remain: " -12 " gives -12 and "+7" gives 7, while "1e3"
  // and "" are refused. A value beyond long long fails in from_chars and gives nullopt.
  size_t pos = (!text.empty() && text.front() == '-') ? 1 : 0;
  if (skip_digits(text, pos) == 0 || pos != text.size()) return std::nullopt;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_double(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // The grammar is checked here so that from_chars' extras ("inf", "nan",
  // hexadecimal) never get through.
  size_t pos = (!text.empty() && text.front() == '-') ? 1 : 0;
  // Digits are counted on both sides of the point, so ".5" and "5." are accepted but "." is not.
  // An exponent must carry digits, so "1e" is refused.
  size_t digits = skip_digits(text, pos);
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    digits += skip_digits(text, pos);
  }
  if (digits == 0) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (skip_digits(text, pos) == 0) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value too large for a double, such as "1e999", fails here and gives nullopt.
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Returns the byte offset of the first sequence that is not well-formed UTF-8, or npos when every
// sequence is well formed. Lone continuation bytes, the leads 0xC0 and 0xC1, and leads above 0xF4
// all stop at `i`.
size_t invalid_utf8_offset(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // no overlong forms
      if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // no overlong forms
      if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      return i;
    }
    // The length is checked before any byte past `i` is read, so "a\xC3" stops at offset 1 without
    // reading past the end.
    if (i + length > n || s[i + 1] < low || s[i + 1] > high) return i;
    for (size_t k = 2; k < length; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

bool valid_utf8(std::string_view text) {
  return invalid_utf8_offset(text) == std::string_view::npos;
}

// Counts "[" and "{" outside strings, and tracks backslash escapes so that an escaped quote does
// not end a string. With limit 2, "[[[1]]]" fails at the third "[". Closers at depth 0 are
// ignored, and the text is not otherwise checked as JSON.
bool json_nesting_within(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace halvik
