// What the fan-out of one input stream to several readers costs per second of
// audio.
//
//   build/bench/shared_input_bench --benchmark_repetitions=5
//   --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <algorithm>
#include <barrier>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/audio_format.h"
#include "audio/shared_input.h"
#include "support/tone_audio.h"

namespace halvik {
namespace {

// A stereo sound card whose reads are there at once, for as many frames as
// supplied: a second of voice on the left and noise on the right, over and
// over. Once told to end, a read past the frames supplied fails.
class BenchSource : public AudioBackend {
 public:
  BenchSource() : state_(std::make_shared<State>()) {
    state_->sound = test::stereo(test::voice(1), test::noise(1, 3000));
  }
  void supply(size_t frames) {
    {
      std::lock_guard lock(state_->mutex);
      state_->budget += frames;
    }
    state_->changed.notify_all();
  }
  void end() {
    {
      std::lock_guard lock(state_->mutex);
      state_->ended = true;
    }
    state_->changed.notify_all();
  }
  std::unique_ptr<AudioInput> open_input(int) override { return std::make_unique<Stream>(state_); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    size_t budget = 0;
    bool ended = false;
    test::Samples sound;
  };
  class Stream : public AudioInput {
   public:
    explicit Stream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    int channels() const override { return 2; }
    void read(int16_t* out, size_t frames) override {
      {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->budget >= frames || state_->ended; });
        if (state_->budget < frames) throw AudioError("the end of the sound");
        state_->budget -= frames;
      }
      const auto& sound = state_->sound;
      for (size_t done = 0; done < 2 * frames;) {
        const size_t n = std::min(2 * frames - done, sound.size() - position_);
        std::copy_n(sound.begin() + position_, n, out + done);
        done += n;
        position_ = (position_ + n) % sound.size();
      }
    }

   private:
    std::shared_ptr<State> state_;
    size_t position_ = 0;
  };
  std::shared_ptr<State> state_;
};

// Each turn: this much sound, less than a reader's queue holds, so nothing is
// lost whatever the order the threads run in.
constexpr size_t kTurnFrames = 190 * SharedInput::kPumpFrames;  // 8.8 s
constexpr double kTurnSeconds = double(kTurnFrames) / kSampleRate;
constexpr size_t kReadFrames = 1024;  // an alert recording's reads; detection reads 2048

const char* channel_of(int reader) {
  static const char* const channels[] = {"left", "right", "mono"};
  return channels[reader % 3];
}

void report(benchmark::State& state, long long overflows) {
  // Seconds of run time per second of audio, shown as time per second.
  state.counters["per_audio_second"] =
      benchmark::Counter(kTurnSeconds * double(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["overflows"] = double(overflows);  // must stay 0
}

// The pump feeding N readers, drained one after the other by one thread: the
// pump's own work (inner read, channel split, appends) and the reads.
void BM_PumpReadersInTurn(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  auto source = std::make_shared<BenchSource>();
  long long overflows = 0;
  {
    SharedInput shared(source, 2);
    std::vector<std::unique_ptr<AudioInput>> streams;
    for (int r = 0; r < readers; ++r)
      streams.push_back(shared.reader(channel_of(r))->open_input(1));
    std::vector<int16_t> block(kReadFrames);
    for (auto _ : state) {
      source->supply(kTurnFrames);
      for (auto& stream : streams)
        for (size_t done = 0; done < kTurnFrames; done += kReadFrames)
          stream->read(block.data(), std::min(kReadFrames, kTurnFrames - done));
      benchmark::DoNotOptimize(block.data());
    }
    for (auto& stream : streams) overflows += stream->take_overflows();
    source->end();
  }
  report(state, overflows);
}
BENCHMARK(BM_PumpReadersInTurn)
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->ArgName("readers")
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// As the station runs it: every reader on a thread of its own, waiting in
// read() while the pump feeds them all.
void BM_PumpReadersOnThreads(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  auto source = std::make_shared<BenchSource>();
  long long overflows = 0;
  {
    SharedInput shared(source, 2);
    std::vector<std::unique_ptr<AudioInput>> streams;
    for (int r = 0; r < readers; ++r)
      streams.push_back(shared.reader(channel_of(r))->open_input(1));
    std::barrier turn(readers + 1);
    bool done = false;  // written before a barrier, read after it
    std::vector<std::thread> threads;
    for (auto& stream : streams) {
      threads.emplace_back([&turn, &done, input = stream.get()] {
        std::vector<int16_t> block(kReadFrames);
        for (;;) {
          turn.arrive_and_wait();
          if (done) return;
          for (size_t read = 0; read < kTurnFrames; read += kReadFrames)
            input->read(block.data(), std::min(kReadFrames, kTurnFrames - read));
          turn.arrive_and_wait();
        }
      });
    }
    for (auto _ : state) {
      source->supply(kTurnFrames);
      turn.arrive_and_wait();  // the readers start
      turn.arrive_and_wait();  // and have read it all
    }
    done = true;
    turn.arrive_and_wait();
    for (auto& thread : threads) thread.join();
    for (auto& stream : streams) overflows += stream->take_overflows();
    source->end();
  }
  report(state, overflows);
}
BENCHMARK(BM_PumpReadersOnThreads)
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->ArgName("readers")
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvik

BENCHMARK_MAIN();
