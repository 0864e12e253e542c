#include "audio/raw_stream_origin.h"

#include <gtest/gtest.h>

namespace halvik {
namespace {

using Source = RawStreamOrigin::Source;

TEST(RawStreamOrigin, ReadsStandardInputAndUdpForms) {
  struct Case {
    const char* text;
    Source source;
    int rate;
    const char* address;
    int port;
    const char* written;  // text() of the result
  };
  const Case cases[] = {
      {"stdin:22050", Source::standard_input, 22050, "127.0.0.1", 0, "stdin:22050"},
      {"stdin:8000", Source::standard_input, 8000, "127.0.0.1", 0, "stdin:8000"},
      {"stdin:192000", Source::standard_input, 192000, "127.0.0.1", 0, "stdin:192000"},
      {"udp:7355:8000", Source::udp, 8000, "127.0.0.1", 7355, "udp:127.0.0.1:7355:8000"},
      {"udp:0.0.0.0:1:48000", Source::udp, 48000, "0.0.0.0", 1, "udp:0.0.0.0:1:48000"},
      {"udp:192.168.1.20:65535:11025", Source::udp, 11025, "192.168.1.20", 65535,
       "udp:192.168.1.20:65535:11025"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_raw_stream(c.text);
    ASSERT_TRUE(std::holds_alternative<RawStreamOrigin>(parsed)) << std::get<std::string>(parsed);
    const auto& origin = std::get<RawStreamOrigin>(parsed);
    EXPECT_EQ(origin.source, c.source);
    EXPECT_EQ(origin.rate, c.rate);
    EXPECT_EQ(origin.address, c.address);
    EXPECT_EQ(origin.port, c.port);
    EXPECT_EQ(origin.text(), c.written);
    // What text() writes reads back as the same source.
    const auto again = parse_raw_stream(origin.text());
    ASSERT_TRUE(std::holds_alternative<RawStreamOrigin>(again));
    EXPECT_EQ(std::get<RawStreamOrigin>(again).text(), c.written);
  }
}

TEST(RawStreamOrigin, SaysWhatIsWrong) {
  struct Case {
    const char* text;
    const char* says;  // a part of the message
  };
  const Case cases[] = {
      {"stdin", "is not stdin:RATE"},
      {"stdin:", "the rate must be"},
      {"stdin:22050:1", "is not stdin:RATE"},
      {"stdin:7999", "the rate must be"},
      {"stdin:192001", "the rate must be"},
      {"stdin:22050.5", "the rate must be"},
      {"stdin:-22050", "the rate must be"},
      {"stdin: 22050", "the rate must be"},
      {"stdin:99999999999999999999", "the rate must be"},
      {"udp:8000", "is not udp:PORT:RATE"},
      {"udp:0:8000", "the port must be"},
      {"udp:65536:8000", "the port must be"},
      {"udp:port:8000", "the port must be"},
      {"udp:7355:", "the rate must be"},
      {"udp:7355:4000", "the rate must be"},
      {"udp:localhost:7355:8000", "\"localhost\" is not an IPv4 address"},
      {"udp:::1:7355:8000", "is not udp:PORT:RATE"},
      {"udp:256.1.1.1:7355:8000", "is not an IPv4 address"},
      {"udp:127.0.0.1:7355:8000:1", "is not udp:PORT:RATE"},
      {"tcp:7355:8000", "is not a device number"},
      {"", "is not a device number"},
      {"STDIN:22050", "is not a device number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_raw_stream(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    const std::string& message = std::get<std::string>(parsed);
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_NE(message.find("\"" + std::string(c.text) + "\""), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace halvik
