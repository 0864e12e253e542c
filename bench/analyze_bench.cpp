// Offline analysis of one hour of audio, against merely reading the file.
//
//   build/bench/analyze_bench --make-hour DIR   writes DIR/hour.wav, tones.cfg, config.cfg
//   build/bench/analyze_bench                   runs the benchmarks on such a directory in /tmp
//
// bench/analyze_throughput.sh times the station's own `halvik --analyze` on it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "audio/audio_decode.h"
#include "audio/audio_format.h"
#include "detect/analyze.h"
#include "paging_plan.h"
#include "support/tone_audio.h"

namespace halvik {
namespace {

constexpr double kRate = kSampleRate;

void add_sine(std::vector<int16_t>& out, double hz, double seconds) {
  const test::Samples tone = test::sine(hz, seconds);
  out.insert(out.end(), tone.begin(), tone.end());
}

// One hour that is loud throughout (the worst case: every block is analysed):
// speech-like sound and noise, with a two-tone or long-tone page of one of
// ten tone sets every five minutes.
std::vector<int16_t> hour_of_audio() {
  const test::Samples program = test::mix(test::voice(37, 11), test::noise(37, 3000, 11));
  std::vector<int16_t> out;
  out.reserve(static_cast<size_t>(3600 * kRate));
  for (int page = 0; page < 12; ++page) {
    const int set = page % 10;
    if (set % 4 == 3) {
      add_sine(out, 500 + 17 * set, 4.4);
    } else {
      add_sine(out, 400 + 23.5 * set, 1.08);
      add_sine(out, 2900 - 21.5 * set, 3.3);
    }
    while (out.size() < static_cast<size_t>((page + 1) * 300 * kRate)) {
      const size_t left = static_cast<size_t>((page + 1) * 300 * kRate) - out.size();
      out.insert(out.end(), program.begin(),
                 program.begin() + static_cast<long>(std::min(left, program.size())));
    }
  }
  return out;
}

void write_config(const std::filesystem::path& dir);

void make_hour(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  write_wav_file(dir / "hour.wav", hour_of_audio(), 1);
  std::ofstream tones(dir / "tones.cfg");
  for (int set = 0; set < 10; ++set) {
    if (set % 4 == 3)
      tones << "[Longtone" << set << "]\nDescription = Unit " << set
            << "\nLongtone = " << 500 + 17 * set << "\nLongtonelength = 4\n\n";
    else
      tones << "[Tone" << set << "]\nDescription = Unit " << set << "\nAtone = " << 400 + 23.5 * set
            << "\nAtonelength = 1\nBtone = " << 2900 - 21.5 * set << "\nBtonelength = 3\n\n";
  }
  write_config(dir);
}

void write_config(const std::filesystem::path& dir) {
  std::ofstream config(dir / "config.cfg");
  config << "[Section1]\ntone_offset = 0.0\nmp3_bitrate = 32k\naudio_threshold = 1000\n"
            "input_device_index = 0\noutput_device_index = 0\naudio_channel = mono\n";
}

std::filesystem::path hour_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / "halvik-bench-hour";
    if (!std::filesystem::exists(d / "hour.wav")) make_hour(d);
    return d;
  }();
  return dir;
}

// A working directory beside the hour's whose tones.cfg adds ten tone sets of
// every kind the short-tone detector hears (bench/paging_plan.h) to the
// hour's ten two-tone and long-tone sets.
std::filesystem::path all_kinds_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / "halvik-bench-hour-all-kinds";
    std::filesystem::create_directories(d);
    std::ofstream(d / "tones.cfg") << bench::paging_plan_tones_cfg(true);
    write_config(d);
    return d;
  }();
  return dir;
}

void BM_ReadFile(benchmark::State& state) {
  const auto file = hour_dir() / "hour.wav";
  std::vector<char> buf(std::filesystem::file_size(file));
  for (auto _ : state) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    benchmark::DoNotOptimize(std::fread(buf.data(), 1, buf.size(), f));
    std::fclose(f);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond);

void BM_DecodeHour(benchmark::State& state) {
  const auto file = hour_dir() / "hour.wav";
  for (auto _ : state) benchmark::DoNotOptimize(decode_audio_file(file, 1).size());
}
BENCHMARK(BM_DecodeHour)->Unit(benchmark::kMillisecond);

// run_analyze of the hour with the tone sets of `dir`.
void analyze_hour(benchmark::State& state, const std::filesystem::path& dir) {
  // The page lines go to a scratch file, not into the benchmark's report.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  std::FILE* sink = std::tmpfile();
  dup2(fileno(sink), STDOUT_FILENO);
  int status = 0;
  for (auto _ : state) status |= run_analyze(dir, hour_dir() / "hour.wav", false);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::fclose(sink);
  if (status != 0) state.SkipWithError("the analysis failed");
  state.counters["x_real_time"] =
      benchmark::Counter(3600 * double(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_AnalyzeHour(benchmark::State& state) {
  analyze_hour(state, hour_dir());
}
BENCHMARK(BM_AnalyzeHour)->Unit(benchmark::kMillisecond);

// The same hour with 60 tone sets in force: the short-tone detector runs on
// every block beside the block detector.
void BM_AnalyzeHourAllKinds(benchmark::State& state) {
  analyze_hour(state, all_kinds_dir());
}
BENCHMARK(BM_AnalyzeHourAllKinds)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvik

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--make-hour") == 0) {
    halvik::make_hour(argv[2]);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
