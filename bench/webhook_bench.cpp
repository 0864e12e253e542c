// Time of one webhook delivery to a receiver on 127.0.0.1, over HTTPS; of
// the alert path from a match to its page webhook's answer; of one push
// through apprise with the recording.
//
//   build/bench/webhook_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Needs the test support library (HALVIK_TESTS on): the receiver is the
// HTTP(S) server of the tests (Python's http.server), so its own time is in
// the figures.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "alert/alert_worker.h"
#include "base/process.h"
#include "notify/apprise.h"
#include "notify/page_event.h"
#include "notify/webhook.h"
#include "station/station.h"
#include "station/tone_reload.h"
#include "support/http_test_server.h"
#include "support/smtp_test_server.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

struct Setup {
  test::TempDir dir;
  test::Certificate cert = test::make_certificate(dir, "receiver", "127.0.0.1", "IP:127.0.0.1");
  test::HttpTestServer server{{.certificate = cert}};
  test::HttpTestServer plain_server;
  std::filesystem::path two_minutes;  // a real MP3 of 2 minutes at 64 kbit/s
  const PageEvent page{.id = "bench-delivery",
                       .station = "Wache Nord",
                       .tone_set = "Zug 1",
                       .description = "Zug 1 Vollalarm",
                       .epoch = 1614862989.25,
                       .receiver = ""};

  Setup() {
    setenv("HALVIK_CA_BUNDLE", cert.cert.c_str(), 1);
    two_minutes = dir / "page.mp3";
    const int status =
        system_processes().run_and_wait({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                         "anoisesrc=color=pink:duration=120:sample_rate=11025",
                                         "-ac", "1", "-b:a", "64k", two_minutes.string()});
    if (status != 0) throw std::runtime_error("ffmpeg could not make the recording");
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// One delivery on a new connection, signed. Arguments: the event (0 = the
// page event as JSON, 1 = the recording event with the 2-minute MP3 as
// multipart) and the scheme (1 = https, handshake included; 0 = http).
void BM_WebhookDelivery(benchmark::State& state) {
  Setup& s = setup();
  const bool recording = state.range(0) == 1;
  const auto& server = state.range(1) == 1 ? s.server : s.plain_server;
  const WebhookChannel channel{.url = server.url("/hook/200"), .secret = "bench-secret"};
  const WebhookDelivery delivery{
      s.page.id, recording ? recording_event_json(s.page, 120) : page_event_json(s.page),
      recording ? s.two_minutes : std::filesystem::path()};
  for (auto _ : state) {
    const SendResult result = send_webhook(channel, delivery);
    if (!result.ok) state.SkipWithError(result.message.c_str());
  }
}
BENCHMARK(BM_WebhookDelivery)
    ->ArgNames({"recording", "https"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The alert path from the match to the page event's 2xx answer: the page
// worker starts, the delivery is written to the outbox (flushed to disk) and
// posted. Argument: https (1) or http (0). Each page's entry is delivered
// before the next page starts.
void BM_MatchToPageWebhookAccepted(benchmark::State& state) {
  Setup& s = setup();
  const auto& server = state.range(0) == 1 ? s.server : s.plain_server;
  test::TempDir work;
  Station station(work.path());
  Config config;
  config.audio_threshold = Number(1000LL);
  station.settings.replace(config);
  work.write("notify.cfg", "[board]\ntype = webhook\nevents = page\nurl = " +
                               server.url("/hook/200") + "\nsecret = bench-secret\n");
  ToneSet set;
  set.name = "Tone1";
  set.description = "Engine 1";
  set.atone = 500;
  set.btone = 800;
  station.tones.publish(ToneTables::build({set}));
  reload_notify_channels(station);
  AlertParts parts;
  parts.reset_tones = [&](Number, const std::string& name) { station.tones.restore(name); };
  auto service = AlertService::create(station, parts);
  for (auto _ : state) {
    const size_t before = station.outbox.recently_delivered().size();
    const auto match = std::chrono::steady_clock::now();
    service->start_alert("Tone1");
    while (station.outbox.recently_delivered().size() == before &&
           std::chrono::steady_clock::now() - match < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - match).count());
    state.PauseTiming();
    // No recording here: the page returns to detection for the next round.
    service->workers().wait_idle(60);
    station.tones.restore("Tone1");
    state.ResumeTiming();
  }
  if (station.outbox.pending_count() != 0) state.SkipWithError("a page event was not delivered");
}
BENCHMARK(BM_MatchToPageWebhookAccepted)
    ->ArgNames({"https"})
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

// One run of apprise (the Debian command, started through the process
// runner) posting the recording event with the 2-minute MP3 attached to a
// json:// receiver on 127.0.0.1.
void BM_AppriseRecordingWithMp3(benchmark::State& state) {
  Setup& s = setup();
  const AppriseSettings settings{
      {"json://127.0.0.1:" + std::to_string(s.plain_server.port()) + "/hook/200/bench"}, true};
  for (auto _ : state) {
    const SendResult result = send_apprise(system_processes(), settings, "Engine 1 Page Received",
                                           "Engine 1 Page Received at 12:00", s.two_minutes);
    if (!result.ok) state.SkipWithError(result.message.c_str());
  }
}
BENCHMARK(BM_AppriseRecordingWithMp3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace halvik

BENCHMARK_MAIN();
