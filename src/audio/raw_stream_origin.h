#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace halvik {

// Raw audio arriving from another program: signed 16-bit little-endian mono
// samples at `rate` Hz, on the station's standard input (`stdin:RATE`, e.g.
// from `rtl_fm -s 22050 - |`) or as UDP datagrams (`udp:PORT:RATE` on
// 127.0.0.1, `udp:ADDRESS:PORT:RATE` on the address given, 0.0.0.0 for every
// interface), as scanner and trunking recorders send it.
struct RawStreamOrigin {
  enum class Source { standard_input, udp };
  Source source = Source::standard_input;
  int rate = 0;                       // samples per second, 8000 to 192000
  std::string address = "127.0.0.1";  // udp only: the IPv4 address listened on
  int port = 0;                       // udp only: 1 to 65535

  // The form it was written in, for log lines: "stdin:22050", "udp:127.0.0.1:7355:8000".
  std::string text() const;
};

// Reads "stdin:RATE", "udp:PORT:RATE" or "udp:ADDRESS:PORT:RATE". Returns the
// origin, or a message saying what is wrong with `text` (a sentence without the
// receiver's name, which the caller adds).
std::variant<RawStreamOrigin, std::string> parse_raw_stream(std::string_view text);

}  // namespace halvik
