#pragma once

#include <cstddef>
#include <string_view>

namespace halvik {

// What a request's Range header asks of a file of `size` bytes. Only one
// range of bytes is served (what a browser's media player asks when the
// operator seeks in a recording); anything else gets the whole file, as
// HTTP allows.
struct ByteRange {
  enum class Kind {
    whole,          // no usable Range header: 200 with the whole file
    part,           // 206 with bytes [first, last]
    unsatisfiable,  // 416: the range starts past the end
  };
  Kind kind = Kind::whole;
  size_t first = 0;
  size_t last = 0;  // inclusive

  size_t length() const { return last - first + 1; }
};

ByteRange parse_byte_range(std::string_view header, size_t size);

}  // namespace halvik
