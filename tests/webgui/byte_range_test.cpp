/*
 * Checks parse_byte_range. It reads an HTTP Range header against a file size and answers whole,
 * part with an inclusive first and last byte, or unsatisfiable.
 */
#include "webgui/byte_range.h"

#include <gtest/gtest.h>

namespace halvik {
namespace {

using Kind = ByteRange::Kind;

TEST(ByteRange, ReadsOneRangeOfBytes) {
  // A suffix range -N takes the last N bytes: -30 of 100 gives 70 through 99, and -500 is capped
  // at the whole file. A start at or past the size, -0, or any range on an empty file is
  // unsatisfiable. Several ranges, reversed ends, a space, a missing dash or an overflowing number
  // fall back to the whole file.
  const struct {
    const char* header;
    size_t size;
    Kind kind;
    size_t first;
    size_t last;
  } cases[] = {
      {"", 100, Kind::whole, 0, 0},
      {"bytes=0-", 100, Kind::part, 0, 99},
      {"bytes=10-19", 100, Kind::part, 10, 19},
      {"bytes=90-500", 100, Kind::part, 90, 99},  // an end past the file is cut
      {"bytes=-30", 100, Kind::part, 70, 99},
      {"bytes=-500", 100, Kind::part, 0, 99},
      {"bytes=99-99", 100, Kind::part, 99, 99},
      {"bytes=100-", 100, Kind::unsatisfiable, 0, 0},
      {"bytes=200-300", 100, Kind::unsatisfiable, 0, 0},
      {"bytes=-0", 100, Kind::unsatisfiable, 0, 0},
      {"bytes=0-", 0, Kind::unsatisfiable, 0, 0},
      // Not understood or not served as a part: the whole file.
      {"bytes=0-1,5-6", 100, Kind::whole, 0, 0},
      {"bytes=20-10", 100, Kind::whole, 0, 0},
      {"bytes=a-b", 100, Kind::whole, 0, 0},
      {"bytes=1", 100, Kind::whole, 0, 0},
      {"bytes= 1-2", 100, Kind::whole, 0, 0},
      {"items=0-10", 100, Kind::whole, 0, 0},
      {"bytes=-", 100, Kind::whole, 0, 0},
      {"bytes=99999999999999999999999-", 100, Kind::whole, 0, 0},
  };
  // first and last are compared only for part answers; for whole and unsatisfiable they go
  // unchecked.
  for (const auto& c : cases) {
    const ByteRange range = parse_byte_range(c.header, c.size);
    EXPECT_EQ(range.kind, c.kind) << c.header;
    if (c.kind == Kind::part) {
      EXPECT_EQ(range.first, c.first) << c.header;
      EXPECT_EQ(range.last, c.last) << c.header;
    }
  }
}

}  // namespace
}  // namespace halvik
