// The loud-block analysis against a bare transform of the same block.
//
//   build/bench/detector_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "detect/short_tone_detector.h"
#include "detect/tone_detector.h"
#include "detect/tone_file.h"
#include "detect/tone_loader.h"
#include "paging_plan.h"
#include "station/station.h"
#include "support/tone_audio.h"

namespace halvik {
namespace {

// A loud block of speech-like sound: a voice and noise.
std::vector<int16_t> voice_block(unsigned seed) {
  test::Samples block = test::mix(test::voice(1, seed), test::noise(1, 2000, seed));
  block.resize(kBlockSamples);
  return block;
}

// Tone sets as a fire district has them: two-tone pages of 1 s + 3 s, every
// fourth a long tone, all patterns different.
std::vector<ToneSet> tone_sets(int count) {
  std::vector<ToneSet> sets;
  for (int i = 0; i < count; ++i) {
    ToneSet s;
    s.name = (i % 4 == 3 ? "Longtone" : "Tone") + std::to_string(i);
    s.long_tone = i % 4 == 3;
    s.description = "Unit " + std::to_string(i);
    s.atone = 400 + 23.5 * i;
    s.btone = 2900 - 21.5 * i;
    s.atonelength = 1;
    s.btonelength = 3;
    s.longtone = 500 + 17 * i;
    s.longtonelength = 4;
    sets.push_back(s);
  }
  return sets;
}

// A detector with `sets` tone sets in force, fed loud blocks of speech-like
// sound that match none of them (the usual case), without the printed line.
struct VoiceDetection {
  explicit VoiceDetection(int sets) {
    station.tones.publish(ToneTables::build(tone_sets(sets)));
    for (unsigned i = 0; i < 16; ++i) blocks.push_back(voice_block(i));
    // A history full of real estimates, so every pattern is compared in earnest.
    for (int i = 0; i < 40; ++i) next();
  }
  void next() { detector.loud_block(blocks[i++ % blocks.size()], 12000); }

  Station station{"."};
  ToneDetector detector{
      DetectorContext{station.settings, station.tones, station.clock, station.freq},
      {.print_block_lines = false, .print_found_lines = false}};
  std::vector<std::vector<int16_t>> blocks;
  size_t i = 0;
};

void BM_BareTransform(benchmark::State& state) {
  const auto samples = voice_block(1);
  double* in = fftw_alloc_real(kBlockSamples);
  fftw_complex* out = fftw_alloc_complex(kBlockSamples / 2 + 1);
  const unsigned flags = state.range(0) ? FFTW_MEASURE : FFTW_ESTIMATE;
  fftw_plan plan = fftw_plan_dft_r2c_1d(kBlockSamples, in, out, flags);
  for (size_t n = 0; n < kBlockSamples; ++n) in[n] = samples[n];
  for (auto _ : state) {
    fftw_execute(plan);
    benchmark::DoNotOptimize(out[186][0]);
    benchmark::ClobberMemory();
  }
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
}
BENCHMARK(BM_BareTransform)->Arg(0)->Arg(1)->ArgName("measure");

// Window, transform, peak, history and matching against `range(0)` tone sets.
void BM_LoudBlock(benchmark::State& state) {
  VoiceDetection voice(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    voice.next();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LoudBlock)->Arg(0)->Arg(10)->Arg(100)->ArgName("tone_sets");

// The ratio itself, measured with both sides interleaved in short turns so
// that the load of a shared machine weighs on both alike.
void BM_LoudBlockOverTransform(benchmark::State& state) {
  VoiceDetection voice(static_cast<int>(state.range(0)));
  double* in = fftw_alloc_real(kBlockSamples);
  fftw_complex* out = fftw_alloc_complex(kBlockSamples / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(kBlockSamples, in, out, FFTW_ESTIMATE);
  for (size_t n = 0; n < kBlockSamples; ++n) in[n] = voice.blocks[0][n];

  using clock = std::chrono::steady_clock;
  clock::duration bare{}, loud{};
  constexpr int kTurn = 32;
  for (auto _ : state) {
    const auto t0 = clock::now();
    for (int n = 0; n < kTurn; ++n) {
      fftw_execute(plan);
      benchmark::DoNotOptimize(out[186][0]);
      benchmark::ClobberMemory();
    }
    const auto t1 = clock::now();
    for (int n = 0; n < kTurn; ++n) {
      voice.next();
      benchmark::ClobberMemory();
    }
    const auto t2 = clock::now();
    bare += t1 - t0;
    loud += t2 - t1;
  }
  state.counters["bare_ns"] =
      std::chrono::duration<double, std::nano>(bare).count() / (double(state.iterations()) * kTurn);
  state.counters["loud_ns"] =
      std::chrono::duration<double, std::nano>(loud).count() / (double(state.iterations()) * kTurn);
  state.counters["ratio"] = double(loud.count()) / double(bare.count());
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
}
BENCHMARK(BM_LoudBlockOverTransform)->Arg(10)->Arg(100)->ArgName("tone_sets");

// The worst case of matching: every 40-entry pattern agrees with the history
// up to its oldest entry (B tone and gap markers pass, the A tone fails), so
// each comparison runs its full length.
void BM_LoudBlockLongestComparisons(benchmark::State& state) {
  Station station(".");
  std::vector<ToneSet> sets;
  for (int i = 0; i < state.range(0); ++i) {
    ToneSet s;
    s.name = "Tone" + std::to_string(i);
    s.description = s.name;
    s.atone = 3000 + i;
    s.atonelength = 0.2;
    s.gaplength = 7.6;
    s.btone = 1000;
    s.btonelength = 0.2;
    sets.push_back(s);
  }
  station.tones.publish(ToneTables::build(sets));
  ToneDetector detector({station.settings, station.tones, station.clock, station.freq},
                        {.print_block_lines = false, .print_found_lines = false});
  const test::Samples tone = test::sine_blocks(1000, 1);
  for (int i = 0; i < 40; ++i) detector.loud_block(tone, 12000);
  for (auto _ : state) {
    detector.loud_block(tone, 12000);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LoudBlockLongestComparisons)->Arg(10)->Arg(100)->ArgName("tone_sets");

// What the health checks and the metrics add to a loud block: the block's
// full-scale count, the health monitor and the metrics' counters, measured
// in turns interleaved with the loud block alone.
void BM_HealthAndMetricsOverLoudBlock(benchmark::State& state) {
  VoiceDetection voice(10);
  HealthSettings health;
  using clock = std::chrono::steady_clock;
  clock::duration alone{}, watched{};
  constexpr int kTurn = 32;
  double now = 1797206400;
  for (auto _ : state) {
    const auto t0 = clock::now();
    for (int n = 0; n < kTurn; ++n) {
      voice.next();
      benchmark::ClobberMemory();
    }
    const auto t1 = clock::now();
    for (int n = 0; n < kTurn; ++n) {
      const auto& block = voice.blocks[voice.i % voice.blocks.size()];
      voice.next();
      voice.station.health.on_block(health, now += kBlockSeconds, true,
                                    full_scale_samples(block, 12000), block.size());
      voice.station.metrics.block(true);
      benchmark::ClobberMemory();
    }
    const auto t2 = clock::now();
    alone += t1 - t0;
    watched += t2 - t1;
  }
  state.counters["added_percent"] =
      100.0 * (double(watched.count()) - double(alone.count())) / double(alone.count());
}
BENCHMARK(BM_HealthAndMetricsOverLoudBlock);

// One /metrics scrape of a station with 10 tone sets, 100 pending deliveries
// and every series counted: at one scrape a second, its time is the share of
// a core it costs.
void BM_MetricsScrape(benchmark::State& state) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("metrics_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    Station station(dir);
    station.tones.publish(ToneTables::build(tone_sets(10)));
    for (int i = 0; i < 10; ++i) station.metrics.page_recognised("Tone" + std::to_string(i));
    for (int i = 0; i < 100; ++i)
      station.outbox.add(
          {DeliveryChannel::mail, "Tone1", "MP3 e-mail to crew@example.org", "{}", {}});
    station.metrics.recording_delivery_latency("mail", 2);
    size_t bytes = 0;
    for (auto _ : state) bytes = station.metrics.scrape(station).size();
    state.counters["bytes"] = double(bytes);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MetricsScrape)->Unit(benchmark::kMicrosecond);

// What the short-tone detector adds to a loud block on a receiver: ten tone
// sets of every kind in force (hi-low, pulsed, ZVEI1 and CCIR calls, DTMF)
// beside ten two-tone and long-tone sets (bench/paging_plan.h), the block
// detector alone and then with the short-tone detector on the same block,
// in interleaved turns of 32 blocks of speech-like sound; `added_percent` is
// the share the short tones add. `short_sets:0` keeps the ten two-tone and
// long-tone sets alone: what the short-tone detector costs with nothing to hear.
void BM_ShortTonesOverLoudBlock(benchmark::State& state) {
  VoiceDetection voice(0);
  std::string tones = bench::paging_plan_tones_cfg(true);
  if (state.range(0) == 0) tones.resize(tones.find("[Hilow0]"));
  const BuiltTones built = build_tone_tables(ToneFile::parse(tones));
  if (!built.refused.empty()) {
    state.SkipWithError(built.refused[0].c_str());
    return;
  }
  voice.station.tones.publish(built.tables);
  ShortToneDetector shorts(DetectorContext{voice.station.settings, voice.station.tones,
                                           voice.station.clock, voice.station.freq},
                           {.print_found_lines = false, .take_out_on_match = false});
  for (int i = 0; i < 40; ++i) voice.next();
  for (const auto& block : voice.blocks) shorts.analyse(block);

  using clock = std::chrono::steady_clock;
  clock::duration alone{}, both{};
  constexpr int kTurn = 32;
  for (auto _ : state) {
    const auto t0 = clock::now();
    for (int n = 0; n < kTurn; ++n) {
      voice.next();
      benchmark::ClobberMemory();
    }
    const auto t1 = clock::now();
    for (int n = 0; n < kTurn; ++n) {
      shorts.analyse(voice.blocks[voice.i % voice.blocks.size()]);
      voice.next();
      benchmark::ClobberMemory();
    }
    const auto t2 = clock::now();
    alone += t1 - t0;
    both += t2 - t1;
  }
  const double blocks = double(state.iterations()) * kTurn;
  state.counters["alone_ns"] = std::chrono::duration<double, std::nano>(alone).count() / blocks;
  state.counters["both_ns"] = std::chrono::duration<double, std::nano>(both).count() / blocks;
  state.counters["added_percent"] =
      100.0 * (double(both.count()) - double(alone.count())) / double(alone.count());
  state.counters["frequencies"] = double(shorts.frequencies().size());
}
BENCHMARK(BM_ShortTonesOverLoudBlock)->Arg(50)->Arg(0)->ArgName("short_sets");

}  // namespace
}  // namespace halvik

BENCHMARK_MAIN();
