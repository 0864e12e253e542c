// Time of one webhook delivery to a receiver on 127.0.0.1, over HTTPS.
//
//   build/bench/webhook_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Needs the test support library (HALVIK_TESTS on): the receiver is the
// HTTP(S) server of the tests (Python's http.server), so its own time is in
// the figures.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>

#include "base/process.h"
#include "notify/page_event.h"
#include "notify/webhook.h"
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
                       .epoch = 1614862989.25};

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

}  // namespace
}  // namespace halvik

BENCHMARK_MAIN();
