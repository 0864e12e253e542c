// A large outbox: the start-up reading of 10,000 pending deliveries, and what
// the retry loop and the recording clean-up pay per call while they wait.
//
//   build/bench/outbox_bench

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "notify/outbox.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 10000;

// A clock that stands still: the entries are never due.
class StillClock final : public Clock {
 public:
  double now() override { return 1765857600; }
  void sleep(double) override {}
};

// Resident memory of this process in bytes.
long long resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

// An e-mail with its MP3 as the alert path would hand it over: the
// recipients, the texts and the recording, the mail settings by name.
NewOutboxEntry mail_entry(const std::string& tag) {
  const std::string base = "20251216_040000_fire-north-" + tag;
  std::string body(400, 'x');
  return {DeliveryChannel::mail,
          "fire-north",
          "crew-north@example.org, chief@example.org, +4912345678@sms.example.net",
          R"({"settings":"config.cfg","from":"station@example.org","to":["crew-north@example.org",)"
          R"("chief@example.org","+4912345678@sms.example.net"],"subject":"Page Fire North )" +
              base + R"(","priority":"1","body":")" + body + R"(","attach":"./audio/)" + base +
              R"(.mp3","message_id_domain":"station.example.org"})",
          {"./audio/" + base + ".mp3", "./audio/" + base + ".wav"}};
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

bool made = false;

// A working directory whose outbox holds kEntries pending e-mails that failed
// once, made once. One entry is written by Outbox itself; the others are
// copies of its file with their own ids and recordings (written without a
// flush each, which would take minutes here and changes nothing read back).
const fs::path& full_workdir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "halvik-outbox-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    made = true;
    StillClock clock;
    Outbox outbox(pattern, clock);
    outbox.load();
    const OutboxEntry model = outbox.add(mail_entry("MODEL"));
    outbox.failed_attempt(model.id, "SMTP server unreachable: connection refused", 24);
    const fs::path model_file = outbox.folder() / (model.id + ".json");
    const std::string text = *read_file(model_file);
    fs::remove(model_file);
    for (int n = 0; n < kEntries; ++n) {
      char id[64];
      std::snprintf(id, sizeof id, "20251216T040000Z.%016x", static_cast<unsigned>(n));
      std::ofstream(outbox.folder() / (std::string(id) + ".json"))
          << replace_all(replace_all(text, model.id, id), "MODEL", std::to_string(n));
    }
    return fs::path(pattern);
  }();
  return dir;
}

// Start-up: a fresh Outbox reads the whole folder (page cache warm). The
// counters say what the loaded outbox holds in memory, the worst of the runs:
// heap in use and resident memory over what the process had before.
void BM_Load10000(benchmark::State& state) {
  const fs::path& dir = full_workdir();
  StillClock clock;
  double heap_mb = 0, resident_mb = 0, worst_ms = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const size_t heap_before = mallinfo2().uordblks;
    const long long resident_before = resident_bytes();
    const auto start = std::chrono::steady_clock::now();
    auto outbox = std::make_unique<Outbox>(dir, clock);
    const OutboxLoad loaded = outbox->load();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(ms / 1000);
    if (loaded.pending != kEntries) state.SkipWithError("not every entry was loaded");
    worst_ms = std::max(worst_ms, ms);
    heap_mb = std::max(heap_mb, static_cast<double>(mallinfo2().uordblks - heap_before) / 1e6);
    resident_mb =
        std::max(resident_mb, static_cast<double>(resident_bytes() - resident_before) / 1e6);
    state.PauseTiming();
    outbox.reset();
    state.ResumeTiming();
  }
  state.counters["worst_ms"] = worst_ms;
  state.counters["heap_MB"] = heap_mb;
  state.counters["resident_MB"] = resident_mb;
}
BENCHMARK(BM_Load10000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The retry loop's look at a full outbox with nothing due, and the clean-up's
// question for one recording.
void BM_NextDueAndDue10000(benchmark::State& state) {
  StillClock clock;
  Outbox outbox(full_workdir(), clock);
  outbox.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(outbox.next_due());
    benchmark::DoNotOptimize(outbox.due(100));
  }
}
BENCHMARK(BM_NextDueAndDue10000)->Unit(benchmark::kMicrosecond);

void BM_NeedsFile10000(benchmark::State& state) {
  StillClock clock;
  Outbox outbox(full_workdir(), clock);
  outbox.load();
  for (auto _ : state)
    benchmark::DoNotOptimize(outbox.needs_file("./audio/20251216_040000_fire-north-5000.wav"));
}
BENCHMARK(BM_NeedsFile10000)->Unit(benchmark::kMicrosecond);

// What a delivery's first attempt waits for: its entry written and flushed
// to disk (file and folder). Removing it once delivered (a flush of the
// folder) is not counted: it comes after the delivery.
void BM_Add(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "halvik-outbox-add-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  StillClock clock;
  Outbox outbox(pattern, clock);
  outbox.load();
  int n = 0;
  for (auto _ : state) {
    const OutboxEntry entry = outbox.add(mail_entry(std::to_string(n++)));
    state.PauseTiming();
    outbox.delivered(entry.id);
    state.ResumeTiming();
  }
  fs::remove_all(pattern);
}
BENCHMARK(BM_Add)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvik

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (halvik::made) std::filesystem::remove_all(halvik::full_workdir(), ec);
  return 0;
}
