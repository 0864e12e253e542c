#include "audio/raw_stream_input.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/silent_port.h"
#include "support/tone_audio.h"

namespace halvik {
namespace {

using test::free_udp_port;
using test::Samples;
using test::UdpSender;
using ::testing::HasSubstr;

// Samples as the bytes a sender writes: 16-bit little-endian.
std::string bytes_of(const Samples& samples) {
  std::string bytes;
  for (int16_t s : samples) {
    bytes.push_back(static_cast<char>(static_cast<uint16_t>(s) & 0xff));
    bytes.push_back(static_cast<char>(static_cast<uint16_t>(s) >> 8));
  }
  return bytes;
}

// Samples none of which is zero (silence the stream adds stands out), all 16-bit values apart.
Samples counting(size_t n) {
  Samples s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>((i + 1) * 7919 % 65535 - 32767);
  std::replace(s.begin(), s.end(), int16_t{0}, int16_t{1});
  return s;
}

// The frequency of a sine from its rising zero crossings (interpolated), at 11025 Hz.
double crossing_frequency(const Samples& s) {
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      const double at = double(i - 1) + double(-s[i - 1]) / double(s[i] - s[i - 1]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return (crossings - 1) * double(kSampleRate) / (last - first);
}

// Reads one frame at a time until the stream fails; the samples before and the error.
std::pair<Samples, std::string> read_until_failure(AudioInput& input) {
  Samples got;
  while (true) {
    int16_t sample = 0;
    try {
      input.read(&sample, 1);
    } catch (const AudioError& e) {
      return {got, e.what()};
    }
    got.push_back(sample);
  }
}

// The next `n` samples that are not silence.
Samples read_sound(AudioInput& input, size_t n) {
  Samples got;
  while (got.size() < n) {
    int16_t sample = 0;
    input.read(&sample, 1);
    if (sample != 0) got.push_back(sample);
  }
  return got;
}

// `frames` frames from the first sample that is not silence on.
Samples read_from_sound(AudioInput& input, size_t frames) {
  Samples got = read_sound(input, 1);
  got.resize(frames);
  input.read(got.data() + 1, frames - 1);
  return got;
}

struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_fd = fds[0];
    write_fd = fds[1];
    // Room for a few seconds of sound written before the stream reads it.
    if (fcntl(write_fd, F_SETPIPE_SZ, 1 << 20) < 0) throw std::runtime_error("F_SETPIPE_SZ failed");
  }
  ~Pipe() {
    close(read_fd);
    close_writer();
  }
  void write_all(const std::string& bytes) const {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(write_fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("writing the pipe failed");
      done += static_cast<size_t>(n);
    }
  }
  void close_writer() {
    if (write_fd >= 0) close(write_fd);
    write_fd = -1;
  }
};

RawStreamOrigin stdin_origin(int rate) {
  return {RawStreamOrigin::Source::standard_input, rate, "127.0.0.1", 0};
}

RawStreamOrigin udp_origin(int port, int rate, std::string address = "127.0.0.1") {
  return {RawStreamOrigin::Source::udp, rate, std::move(address), port};
}

TEST(RawStreamInput, StandardInputAt22050IsResampledThenEndsForGood) {
  Pipe pipe;
  pipe.write_all(bytes_of(test::sine(1000, 2.0, 12000, 0, 22050)));
  pipe.close_writer();  // the pipeline died after two seconds
  RawStreamBackend backend(stdin_origin(22050), pipe.read_fd);

  auto input = backend.open_input(1);
  EXPECT_EQ(input->channels(), 1);
  auto [sound, error] = read_until_failure(*input);
  EXPECT_THAT(error, HasSubstr("standard input ended"));
  // Two seconds at the station's rate, every sample of them.
  EXPECT_NEAR(double(sound.size()), 2.0 * kSampleRate, 2);
  const Samples middle(sound.begin() + 1000, sound.end() - 1000);
  EXPECT_NEAR(crossing_frequency(middle), 1000, 0.5);
  EXPECT_NEAR(test::rms(middle), 12000 / std::sqrt(2.0), 12000 * 0.02);
  EXPECT_EQ(input->take_overflows(), 0);

  // Reading it again fails too, and so does a new stream: standard input does not come back.
  EXPECT_THROW(input->read(sound.data(), 1), AudioError);
  input.reset();
  try {
    backend.open_input(1);
    FAIL() << "a stream on standard input that ended opened";
  } catch (const AudioError& e) {
    EXPECT_THAT(e.what(), HasSubstr("standard input ended"));
  }
}

TEST(RawStreamInput, StandardInputAt11025PassesUnchanged) {
  Pipe pipe;
  const Samples sent = counting(30000);
  pipe.write_all(bytes_of(sent));
  pipe.close_writer();
  RawStreamBackend backend(stdin_origin(kSampleRate), pipe.read_fd);

  auto input = backend.open_input(1);
  auto [sound, error] = read_until_failure(*input);
  EXPECT_EQ(sound, sent);
  EXPECT_THAT(error, HasSubstr("standard input ended"));
}

TEST(RawStreamInput, ALongReadEndingAtTheEndOfInputIsFilledWithSilence) {
  Pipe pipe;
  const Samples sent = counting(1000);
  pipe.write_all(bytes_of(sent));
  pipe.close_writer();
  RawStreamBackend backend(stdin_origin(kSampleRate), pipe.read_fd);

  auto input = backend.open_recording(1, 2048);
  Samples block(2048, 5);
  input->read(block.data(), block.size());
  EXPECT_EQ(Samples(block.begin(), block.begin() + 1000), sent);
  EXPECT_EQ(Samples(block.begin() + 1000, block.end()), Samples(1048, 0));
  EXPECT_THROW(input->read(block.data(), block.size()), AudioError);
}

TEST(RawStreamInput, SoundSentFasterThanItIsReadDropsTheOldest) {
  Pipe pipe;
  const Samples sent = counting(8 * kSampleRate);  // more than the stream keeps
  pipe.write_all(bytes_of(sent));
  pipe.close_writer();
  RawStreamBackend backend(stdin_origin(kSampleRate), pipe.read_fd);
  auto input = backend.open_input(1);
  // Nothing is read until the stream has taken everything from the pipe.
  for (int waiting = 1; waiting > 0;) {
    ASSERT_EQ(ioctl(pipe.read_fd, FIONREAD, &waiting), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  auto [sound, error] = read_until_failure(*input);
  EXPECT_GE(input->take_overflows(), 1);
  EXPECT_EQ(input->take_overflows(), 0);  // taken
  // The newest sound is kept, the oldest lost.
  ASSERT_GE(sound.size(), 10000u);
  EXPECT_LT(sound.size(), sent.size());
  EXPECT_NE(sound.front(), sent.front());
  EXPECT_EQ(Samples(sound.end() - 10000, sound.end()), Samples(sent.end() - 10000, sent.end()));
}

TEST(RawStreamInput, SamplesSplitAcrossReadsAndStreamsAreJoined) {
  Pipe pipe;
  RawStreamBackend backend(stdin_origin(kSampleRate), pipe.read_fd);
  const Samples sent = {0x1234, -2, 0x0180, -32768};
  const std::string bytes = bytes_of(sent);

  auto input = backend.open_input(1);
  pipe.write_all(bytes.substr(0, 3));  // the first sample and half the second
  EXPECT_EQ(read_sound(*input, 1), Samples{sent[0]});
  pipe.write_all(bytes.substr(3, 2));  // the second sample's end, the third's start
  EXPECT_EQ(read_sound(*input, 1), Samples{sent[1]});

  // The station closes and reopens the stream between a sample's two bytes.
  input.reset();
  input = backend.open_input(1);
  pipe.write_all(bytes.substr(5) + bytes_of(counting(100)));  // more after, so a fault shows
  EXPECT_EQ(read_sound(*input, 2), Samples(sent.begin() + 2, sent.end()));
}

TEST(RawStreamInput, OpensOnlyWhatItCan) {
  const int port = free_udp_port();
  Pipe pipe;
  RawStreamBackend on_stdin(stdin_origin(22050), pipe.read_fd);
  RawStreamBackend on_udp(udp_origin(port, 8000), -1);
  RawStreamBackend same_port(udp_origin(port, 8000), -1);
  RawStreamBackend foreign_address(udp_origin(port, 8000, "192.0.2.1"), -1);

  EXPECT_THROW(on_stdin.open_input(2), AudioError);
  EXPECT_THROW(RawStreamBackend(stdin_origin(0), pipe.read_fd).open_input(1), AudioError);
  EXPECT_THROW(on_udp.open_recording(2, 2048), AudioError);

  auto stdin_stream = on_stdin.open_input(1);
  auto udp_stream = on_udp.open_input(1);
  struct Case {
    RawStreamBackend& backend;
    std::string says;
  };
  const Case cases[] = {
      {on_stdin, "already being read"},
      {on_udp, "already being read"},
      {same_port, "UDP 127.0.0.1:" + std::to_string(port) + ": Address already in use"},
      {foreign_address, "UDP 192.0.2.1:" + std::to_string(port)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend.origin().text());
    try {
      c.backend.open_input(1);
      ADD_FAILURE() << "opened";
    } catch (const AudioError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.says));
    }
  }

  // Once closed, each opens again; the port is free for the other backend.
  stdin_stream.reset();
  udp_stream.reset();
  EXPECT_NO_THROW(on_stdin.open_input(1));
  EXPECT_NO_THROW(same_port.open_input(1));
  EXPECT_NO_THROW(on_udp.open_input(1));
}

TEST(RawStreamInput, UdpAt8000IsResampled) {
  const int port = free_udp_port();
  RawStreamBackend backend(udp_origin(port, 8000), -1);
  auto input = backend.open_input(1);

  UdpSender(port).send_samples(test::sine(1000, 1.0, 12000, 0, 8000), 256);
  const Samples sound = read_from_sound(*input, kSampleRate);
  const Samples middle(sound.begin() + 500, sound.begin() + 10000);
  EXPECT_NEAR(crossing_frequency(middle), 1000, 0.5);
  EXPECT_NEAR(test::rms(middle), 12000 / std::sqrt(2.0), 12000 * 0.02);
}

TEST(RawStreamInput, ASilentSenderIsHeardAsSilenceUntilItSendsAgain) {
  const int port = free_udp_port();
  RawStreamBackend backend(udp_origin(port, kSampleRate), -1);
  auto input = backend.open_input(1);

  // Nothing is sent: reads still return, with silence.
  Samples block(kBlockFrames, 5);
  for (int i = 0; i < 2; ++i) {
    input->read(block.data(), block.size());
    EXPECT_EQ(block, Samples(kBlockFrames, 0));
  }

  // Then the squelch opens: the stream goes on with the sound.
  const Samples sent = counting(4000);
  UdpSender(port).send_samples(sent, 1000);
  EXPECT_EQ(read_from_sound(*input, sent.size()), sent);
}

TEST(RawStreamInput, DatagramsOfAnySizeLoseOnlyTheirOddLastByte) {
  const int port = free_udp_port();
  RawStreamBackend backend(udp_origin(port, kSampleRate), -1);
  auto input = backend.open_input(1);

  const Samples sent = counting(30003);
  const std::string bytes = bytes_of(sent);
  UdpSender sender(port);
  sender.send(bytes.substr(0, 4) + "\x7f");  // two samples and a stray byte
  sender.send("\x7f");                       // a stray byte alone
  sender.send("");                           // an empty datagram
  sender.send(bytes.substr(4, 2) + "\x7f");
  sender.send(bytes.substr(6) + "\x7f");  // 60,001 bytes: near the largest datagram
  EXPECT_EQ(read_sound(*input, sent.size()), sent);
}

}  // namespace
}  // namespace halvik
