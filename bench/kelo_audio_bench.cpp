// Peak extra memory of the Kelo audio post of a recording.
//
//   build/bench/kelo_audio_bench
//
// Needs the test support library (HALVIK_TESTS on): the post goes to the
// stand-in Kelo service over HTTPS on 127.0.0.1.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>

#include "base/process.h"
#include "notify/kelo_client.h"
#include "support/fake_clock.h"
#include "support/kelo_test_server.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

// Resident memory figures of this process in bytes (VmRSS, VmHWM).
long long status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  return -1;
}

// Starts a new peak: VmHWM becomes the current VmRSS.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Setup {
  test::TempDir dir;
  test::KeloTestServer server;
  std::filesystem::path two_minutes;  // a real MP3 of 2 minutes at 64 kbit/s
  std::filesystem::path tiny;         // a few bytes: the fixed cost of a post
  KeloEndpoint endpoint;

  Setup() {
    // Fixed thresholds: large blocks always come from and go back to the
    // system, so memory freed by one run cannot hide the next run's peak
    // (glibc otherwise raises its mmap threshold after the first big free).
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    endpoint = server.use();
    two_minutes = dir / "page.mp3";
    int status =
        system_processes().run_and_wait({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                         "anoisesrc=color=pink:duration=120:sample_rate=11025",
                                         "-ac", "1", "-b:a", "64k", two_minutes.string()});
    if (status != 0) throw std::runtime_error("ffmpeg could not make the recording");
    dir.write("tiny.mp3", "ID3");
    tiny = dir / "tiny.mp3";
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Arguments: 0 = the 2-minute recording, 1 = a tiny file; and the number of
// failed attempts (status 500) before the post succeeds.
void BM_AudioPostPeakMemory(benchmark::State& state) {
  Setup& s = setup();
  const auto& file = state.range(0) == 0 ? s.two_minutes : s.tiny;
  const int failures = static_cast<int>(state.range(1));
  const double size = static_cast<double>(std::filesystem::file_size(file));
  test::FakeClock clock;
  // One post beforehand, so the libraries' one-time set-up is not counted.
  Kelo_audioalert(s.endpoint, "warm-up", 0, s.tiny, "StationKey", "", clock);

  long long worst = 0;
  for (auto _ : state) {
    s.server.answer(std::vector<std::string>(static_cast<size_t>(failures), "status500"));
    reset_peak();
    long long before = status_bytes("VmRSS");
    int result =
        Kelo_audioalert(s.endpoint, "tone-1", 1614870000, file, "StationKey", "alert-1", clock);
    long long peak = status_bytes("VmHWM");
    if (result != kKeloAudioSent) state.SkipWithError("the audio post failed");
    worst = std::max(worst, peak - before);
  }
  state.counters["file_MB"] = size / 1e6;
  state.counters["peak_extra_MB"] = static_cast<double>(worst) / 1e6;
  state.counters["extra_per_file_size"] = static_cast<double>(worst) / size;
}
BENCHMARK(BM_AudioPostPeakMemory)
    ->ArgNames({"tiny", "failures"})
    ->Args({0, 0})
    ->Args({0, 3})
    ->Args({1, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvik

BENCHMARK_MAIN();
