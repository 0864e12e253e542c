/*
 * Turns a Range header into one byte range of a file of `size` bytes. A single "first-last",
 * "first-" or "-N" gives a part, a start at or past the end gives unsatisfiable, and anything else
 * gives the whole file.
 */
#include "webgui/byte_range.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace halvik {

namespace {

// Only text made entirely of digits counts: a sign, a blank, a trailing character or a value
// beyond size_t gives none.
std::optional<size_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

ByteRange parse_byte_range(std::string_view header, size_t size) {
  constexpr std::string_view unit = "bytes=";
  if (header.substr(0, unit.size()) != unit) return {};
  const std::string_view ranges = header.substr(unit.size());
  // Several ranges would need a multipart answer; the whole file serves them too.
  if (ranges.find(',') != std::string_view::npos) return {};
  const size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view from = ranges.substr(0, dash);
  const std::string_view to = ranges.substr(dash + 1);

  if (from.empty()) {
    // "-N": the last N bytes.
    const auto suffix = number(to);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {ByteRange::Kind::unsatisfiable};
    // For example, size 100 with "-30" gives [70, 99], and "-500" is cut to [0, 99].
    const size_t length = std::min(*suffix, size);
    return {ByteRange::Kind::part, size - length, size - 1};
  }
  const auto first = number(from);
  if (!first) return {};
  std::optional<size_t> last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    last = number(to);
    if (!last || *last < *first) return {};
  }
  if (*first >= size) return {ByteRange::Kind::unsatisfiable};
  // For example, size 100 with "bytes=10-500" gives [10, 99].
  return {ByteRange::Kind::part, *first, std::min(*last, size - 1)};
}

}  // namespace halvik
