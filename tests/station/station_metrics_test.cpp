/*
 * Checks the station's Prometheus scrape. A test drives counters, gauges, the outbox, health and
 * tone-set state through a Station on a fake clock, then looks for exact sample lines in the text
 * and has promtool validate it. A second test runs promtool over the example Prometheus
 * configuration and rules kept in the source tree. Both tests need a promtool that the shell can
 * find.
 */
#include "station/station_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/process.h"
#include "station/station.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/tone_sets.h"

namespace halvik {
namespace {

using ::testing::HasSubstr;

// What promtool, the Prometheus project's own checker, says of a scrape.
std::string promtool_check(const test::TempDir& dir, const std::string& scrape) {
  // Returns an empty string on success, so that EXPECT_EQ against "" shows the exit status when
  // promtool rejects the text; the scrape is written to a file and redirected into promtool's
  // standard input.
  dir.write("scrape.txt", scrape);
  const int status = system_processes().run_and_wait(
      {"/bin/sh", "-c", "promtool check metrics < " + (dir / "scrape.txt").string() + " 2>&1"});
  return status == 0 ? "" : "promtool refused the scrape (status " + std::to_string(status) + ")";
}

TEST(StationMetrics, AScrapeHoldsTheStationsCountsAndStateAndPassesPromtool) {
  test::TempDir dir;
  test::FakeClock clock;
  Station station(dir.path(), clock);
  station.tones.publish(ToneTables::build(
      {test::two_tone("Tone1", 500, 1, 0, 800, 1), test::two_tone("Tone2", 600, 1, 0, 900, 1)}));
  station.metrics.build_info("1.2.3");
  // Suppressing Tone2 leaves one set listening and one held, which the two halvik_tone_sets lines
  // check.
  station.tones.current()->suppress("Tone2");

  station.metrics.page_recognised("Tone1");
  station.metrics.page_recognised("Tone1");
  station.metrics.alert_started();
  station.metrics.delivery_done("mail", true);
  station.metrics.delivery_done("webhook", false);
  station.metrics.page_event_latency(0.04);
  station.metrics.recording_delivery_latency("mail", 3);
  // One loud block and one quiet block: blocks_total counts both (2) and loud_blocks_total only
  // the first (1).
  station.metrics.block(true);
  station.metrics.block(false);
  station.max_audio_level = 20;
  station.metrics.input_lost();
  station.metrics.input_overflows(3);
  const OutboxEntry pending =
      station.outbox.add({DeliveryChannel::mqtt, "Tone1", "mqtt board", "{}", {}});
  station.outbox.failed_attempt(pending.id, "broker down", 24);
  HealthSettings health;
  // Input is reported absent at time 0, and the tick after the 100 s advance raises input_lost;
  // the same 100 s shows as uptime and as the time since the pages recognised at time 0.
  station.health.on_input(health, clock.now(), false);
  clock.advance(100);
  station.health.tick(health, clock.now());

  const std::string scrape = station.metrics.scrape(station);
  // Each line is matched between newlines so that a sample cannot pass as the prefix of a longer
  // one; channels never used still export zero series, as the kelo delivered and mail pending
  // lines show.
  for (const char* line : {
           "halvik_pages_recognised_total{tone_set=\"Tone1\"} 2",
           "halvik_alerts_started_total 1",
           "halvik_deliveries_total{channel=\"mail\",outcome=\"delivered\"} 1",
           "halvik_deliveries_total{channel=\"webhook\",outcome=\"failed\"} 1",
           "halvik_deliveries_total{channel=\"kelo\",outcome=\"delivered\"} 0",
           "halvik_deliveries_pending{channel=\"mqtt\"} 1",
           "halvik_deliveries_pending{channel=\"mail\"} 0",
           "halvik_page_event_latency_seconds_count 1",
           "halvik_recording_delivery_latency_seconds_sum{channel=\"mail\"} 3",
           "halvik_input_level 20",
           "halvik_blocks_total 2",
           "halvik_loud_blocks_total 1",
           "halvik_input_losses_total 1",
           "halvik_input_overflows_total 3",
           "halvik_health_condition{condition=\"input_lost\"} 1",
           "halvik_health_condition{condition=\"stuck_audio\"} 0",
           "halvik_tone_sets{state=\"listening\"} 1",
           "halvik_tone_sets{state=\"held\"} 1",
           "halvik_seconds_since_last_page 100",
           "halvik_build_info{version=\"1.2.3\"} 1",
           "halvik_uptime_seconds 100",
       })
    EXPECT_THAT(scrape, HasSubstr(std::string("\n") + line + "\n")) << line;
  EXPECT_EQ(promtool_check(dir, scrape), "") << scrape;
}

// The shipped scrape configuration and alerting rules: valid for Prometheus,
// and the rules fire as their tests say (station down, a health condition,
// deliveries failing, no page for a week).
TEST(StationMetrics, TheShippedPrometheusConfigurationAndRulesPassPromtool) {
  const std::string folder = std::string(HALVIK_SOURCE_DIR) + "/examples/prometheus";
  for (const std::string check : {"check config prometheus.yml", "check rules halvik-rules.yml",
                                  "test rules halvik-rules.test.yml"}) {
    const ProgramEnd end =
        run_to_end(system_processes(),
                   {"/bin/sh", "-c", "cd " + folder + " && promtool " + check + " 2>&1"}, true);
    EXPECT_EQ(end.status, 0) << "promtool " << check << ":\n" << end.messages;
  }
}

}  // namespace
}  // namespace halvik
