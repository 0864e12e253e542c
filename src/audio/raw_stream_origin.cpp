/*
 * Turns the text form of a raw-stream source into a RawStreamOrigin and back. The text is cut at
 * every colon, and the first piece picks standard input or UDP. The remaining pieces are checked
 * as an optional IPv4 address, a port and a rate, and each failure returns a sentence quoting the
 * whole text as given.
 */
#include "audio/raw_stream_origin.h"

#include <arpa/inet.h>

#include <charconv>
#include <vector>

namespace halvik {

namespace {

// Every colon yields a piece, so empty pieces are kept: "udp::7355" gives "udp", "" and "7355".
// Text without a colon gives one piece, so parts[0] below always exists.
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return parts;
}

// A whole decimal number between `low` and `high`, or nothing.
bool read_whole(std::string_view text, int low, int high, int& out) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so the end check rejects
  // "22050Hz"; a leading plus sign or blank fails as well.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  if (value < low || value > high) return false;
  out = value;
  return true;
}

}  // namespace

std::string RawStreamOrigin::text() const {
  if (source == Source::standard_input) return "stdin:" + std::to_string(rate);
  return "udp:" + address + ":" + std::to_string(port) + ":" + std::to_string(rate);
}

std::variant<RawStreamOrigin, std::string> parse_raw_stream(std::string_view text) {
  // Built once from the whole text, because the messages quote what was given rather than the
  // split pieces.
  const std::string quoted = "\"" + std::string(text) + "\"";
  std::vector<std::string_view> parts = split_colons(text);
  RawStreamOrigin origin;
  auto read_rate = [&](std::string_view rate) {
    return read_whole(rate, 8000, 192000, origin.rate);
  };
  if (parts[0] == "stdin") {
    if (parts.size() != 2) return quoted + " is not stdin:RATE";
    if (!read_rate(parts[1]))
      return quoted + ": the rate must be a whole number of Hz from 8000 to 192000";
    return origin;
  }
  if (parts[0] == "udp") {
    origin.source = RawStreamOrigin::Source::udp;
    // Four pieces mean an address is present. Checking it and then erasing it leaves the same
    // three-piece layout as udp:PORT:RATE, so one path below reads the port and rate; without an
    // address, origin.address keeps its default.
    if (parts.size() == 4) {
      in_addr address{};
      if (inet_pton(AF_INET, std::string(parts[1]).c_str(), &address) != 1)
        return quoted + ": \"" + std::string(parts[1]) + "\" is not an IPv4 address";
      origin.address = std::string(parts[1]);
      parts.erase(parts.begin() + 1);
    }
    if (parts.size() != 3) return quoted + " is not udp:PORT:RATE or udp:ADDRESS:PORT:RATE";
    if (!read_whole(parts[1], 1, 65535, origin.port))
      return quoted + ": the port must be a whole number from 1 to 65535";
    if (!read_rate(parts[2]))
      return quoted + ": the rate must be a whole number of Hz from 8000 to 192000";
    return origin;
  }
  return quoted + " is not a device number, file:PATH, stdin:RATE or udp:PORT:RATE";
}

}  // namespace halvik
