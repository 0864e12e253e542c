// A raw stream on standard input: the CPU a second of sound costs, from the
// bytes on the pipe to the samples read at 11025 Hz (reader thread, conversion,
// libsoxr's resampling, the queue), by input rate.
//
//   build/bench/raw_stream_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio_format.h"
#include "audio/raw_stream_input.h"
#include "support/tone_audio.h"

namespace halvik {
namespace {

// One second of a sine at `rate` as the bytes a sender writes (a whole number
// of periods, so that seconds follow each other seamlessly).
std::string second_of_sound(int rate) {
  const test::Samples samples = test::sine(1000, 1.0, 12000, 0, rate);
  std::string bytes;
  for (int16_t s : samples) {
    bytes.push_back(static_cast<char>(static_cast<uint16_t>(s) & 0xff));
    bytes.push_back(static_cast<char>(static_cast<uint16_t>(s) >> 8));
  }
  return bytes;
}

void write_all(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("writing the pipe failed");
    done += static_cast<size_t>(n);
  }
}

// Per iteration: one second written to the pipe at the input rate and one
// second read at 11025 Hz. The process's CPU counts the reader thread; the
// writing (the sender's side) is a copy of 16 to 384 KB into the pipe.
void BM_SecondOfSound(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0 || fcntl(fds[1], F_SETPIPE_SZ, 1 << 20) < 0)
    throw std::runtime_error("no pipe of 1 MB");
  const std::string second = second_of_sound(rate);
  long long overflows = 0;
  {
    RawStreamBackend backend({RawStreamOrigin::Source::standard_input, rate, "127.0.0.1", 0},
                             fds[0]);
    auto input = backend.open_input(1);
    std::vector<int16_t> block(kSampleRate);
    write_all(fds[1], second);  // a second ahead, for the resampler's delay
    for (auto _ : state) {
      write_all(fds[1], second);
      input->read(block.data(), block.size());
      benchmark::DoNotOptimize(block.data());
    }
    overflows = input->take_overflows();
  }
  close(fds[0]);
  close(fds[1]);
  state.counters["overflows"] = static_cast<double>(overflows);
}
BENCHMARK(BM_SecondOfSound)
    ->Arg(8000)
    ->Arg(11025)
    ->Arg(22050)
    ->Arg(48000)
    ->ArgName("rate")
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halvik

BENCHMARK_MAIN();
