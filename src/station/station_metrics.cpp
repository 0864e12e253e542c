/*
 * Keeps the station's Prometheus registry and renders it as text on each scrape. Event counters
 * and histograms are bumped directly by the alert and delivery paths, while the per-block counts
 * arrive as two atomics that scrape hands to the registry as deltas. Gauges that mirror state
 * (pending deliveries, health, tone sets, time since the last page, input level) are refreshed
 * from the Station inside scrape, under one mutex, just before serialising. Every labelled series
 * that can be known in advance is created in the constructor so it reads zero from the first
 * scrape.
 */
#include "station/station_metrics.h"

#include <prometheus/text_serializer.h>

#include <map>
#include <sstream>

#include "station/station.h"
#include "station/station_health.h"

namespace halvik {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Histogram;

// A page's first delivery is due within a second; a recording's within
// seconds, and after an outage within hours.
const Histogram::BucketBoundaries kPageBuckets = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                  2.5,  5,     10,   30,  60,   300};
// Recording latencies reach two hours, since a recording may wait out an outage; these buckets are
// applied to each channel's series when it is first used.
const Histogram::BucketBoundaries kRecordingBuckets = {0.1, 0.25, 0.5, 1,    2,    5,   10,
                                                       30,  60,   300, 1800, 3600, 7200};

// The channels and conditions whose series are made up front and reset on every scrape; a value
// missing here gets no zero series.
constexpr DeliveryChannel kChannels[] = {DeliveryChannel::mail,   DeliveryChannel::kelo,
                                         DeliveryChannel::upload, DeliveryChannel::webhook,
                                         DeliveryChannel::mqtt,   DeliveryChannel::apprise};
constexpr HealthCondition kConditions[] = {HealthCondition::stuck_audio, HealthCondition::clipping,
                                           HealthCondition::input_lost, HealthCondition::no_pages,
                                           HealthCondition::test_page_missed};

}  // namespace

// Families that take labels later are kept as families; unlabelled metrics take their one series
// at once through Add({}).
StationMetrics::StationMetrics(double start)
    : start_(start),
      pages_(BuildCounter()
                 .Name("halvik_pages_recognised_total")
                 .Help("Pages recognised, by tone set")
                 .Register(*registry_)),
      alerts_(BuildCounter()
                  .Name("halvik_alerts_started_total")
                  .Help("Alerts started (a recording and its deliveries)")
                  .Register(*registry_)
                  .Add({})),
      deliveries_(
          BuildCounter()
              .Name("halvik_deliveries_total")
              .Help("Deliveries done, by channel and outcome (delivered or failed: given up)")
              .Register(*registry_)),
      pending_(BuildGauge()
                   .Name("halvik_deliveries_pending")
                   .Help("Deliveries waiting in the outbox, by channel")
                   .Register(*registry_)),
      page_latency_(BuildHistogram()
                        .Name("halvik_page_event_latency_seconds")
                        .Help("From the match to the page event's delivery")
                        .Register(*registry_)
                        .Add({}, kPageBuckets)),
      recording_latency_(BuildHistogram()
                             .Name("halvik_recording_delivery_latency_seconds")
                             .Help("From the end of the recording to a delivery carrying it")
                             .Register(*registry_)),
      level_(BuildGauge()
                 .Name("halvik_input_level")
                 .Help("Level of the last block of the detection input")
                 .Register(*registry_)
                 .Add({})),
      blocks_(BuildCounter()
                  .Name("halvik_blocks_total")
                  .Help("Blocks of the detection input read")
                  .Register(*registry_)
                  .Add({})),
      loud_blocks_(BuildCounter()
                       .Name("halvik_loud_blocks_total")
                       .Help("Blocks of the detection input above audio_threshold")
                       .Register(*registry_)
                       .Add({})),
      overflows_(BuildCounter()
                     .Name("halvik_input_overflows_total")
                     .Help("Sound input overflows (samples lost before the station read them)")
                     .Register(*registry_)
                     .Add({})),
      losses_(BuildCounter()
                  .Name("halvik_input_losses_total")
                  .Help("Times the sound input was lost")
                  .Register(*registry_)
                  .Add({})),
      health_(BuildGauge()
                  .Name("halvik_health_condition")
                  .Help("1 while a health condition is in force")
                  .Register(*registry_)),
      tone_sets_(BuildGauge()
                     .Name("halvik_tone_sets")
                     .Help("Tone sets in force: listening, or held after a page")
                     .Register(*registry_)),
      since_last_page_(BuildGauge()
                           .Name("halvik_seconds_since_last_page")
                           .Help("Seconds since the last page (since the start before the first)")
                           .Register(*registry_)
                           .Add({})),
      uptime_(BuildGauge()
                  .Name("halvik_uptime_seconds")
                  .Help("Seconds since the station started")
                  .Register(*registry_)
                  .Add({})) {
  // Every series exists from the start, so a rate or an alert rule sees
  // zero rather than nothing.
  for (const DeliveryChannel channel : kChannels) {
    // Two outcome series and one pending gauge per channel, so six channels give twelve delivery
    // series and six pending gauges.
    const std::string name(channel_name(channel));
    deliveries_.Add({{"channel", name}, {"outcome", "delivered"}});
    deliveries_.Add({{"channel", name}, {"outcome", "failed"}});
    pending_.Add({{"channel", name}});
  }
  for (const HealthCondition condition : kConditions)
    health_.Add({{"condition", std::string(condition_id(condition))}});
}

// Registers its own family each call, so it belongs to start-up only.
void StationMetrics::build_info(const std::string& version) {
  version_ = version;
  BuildGauge()
      .Name("halvik_build_info")
      .Help("The station's version")
      .Register(*registry_)
      .Add({{"version", version}})
      .Set(1);
}

void StationMetrics::page_recognised(const std::string& tone_set) {
  pages_.Add({{"tone_set", tone_set}}).Increment();
}

void StationMetrics::alert_started() {
  alerts_.Increment();
}

// The channel string is used as given; a name outside kChannels makes a new series instead of
// adding to a pre-made one.
void StationMetrics::delivery_done(const std::string& channel, bool delivered) {
  deliveries_.Add({{"channel", channel}, {"outcome", delivered ? "delivered" : "failed"}})
      .Increment();
}

void StationMetrics::page_event_latency(double seconds) {
  page_latency_.Observe(seconds);
}

// Each channel's histogram is made on its first observation with kRecordingBuckets.
void StationMetrics::recording_delivery_latency(const std::string& channel, double seconds) {
  recording_latency_.Add({{"channel", channel}}, kRecordingBuckets).Observe(seconds);
}

void StationMetrics::input_overflows(long long count) {
  // Counters only increase, so a zero or negative count is dropped.
  if (count > 0) overflows_.Increment(static_cast<double>(count));
}

void StationMetrics::input_lost() {
  losses_.Increment();
}

std::string StationMetrics::scrape(Station& station) {
  // The published block totals are read and written here, so two scrapes at once would publish the
  // same delta twice.
  std::lock_guard one_at_a_time(scrape_mutex_);
  const double now = station.clock.now();
  const uint64_t blocks = block_count_.load(std::memory_order_relaxed);
  const uint64_t loud = loud_count_.load(std::memory_order_relaxed);
  // Only the growth since the last scrape is added: 1500 blocks counted with 1000 already
  // published adds 500.
  blocks_.Increment(static_cast<double>(blocks - published_blocks_));
  loud_blocks_.Increment(static_cast<double>(loud - published_loud_));
  published_blocks_ = blocks;
  published_loud_ = loud;
  std::map<std::string, double> pending;
  // Seeding every channel with zero sets a channel whose deliveries have all left the outbox back
  // to 0 instead of keeping its last count.
  for (const DeliveryChannel channel : kChannels) pending[std::string(channel_name(channel))] = 0;
  for (const OutboxEntry& entry : station.outbox.pending())
    pending[std::string(channel_name(entry.channel))] += 1;
  for (const auto& [channel, count] : pending) pending_.Add({{"channel", channel}}).Set(count);

  std::map<HealthCondition, double> active;
  // The same condition on the station and on several receivers collapses to one 1; the gauge says
  // only whether it is in force anywhere.
  for (const ActiveCondition& condition : active_conditions(station))
    active[condition.condition] = 1;
  for (const HealthCondition condition : kConditions)
    health_.Add({{"condition", std::string(condition_id(condition))}})
        .Set(active.contains(condition) ? 1 : 0);

  const auto tables = station.tones.current();
  double listening = 0, held = 0;
  // Each tone set counts once: five sets with two suppressed give listening 3 and held 2.
  for (size_t i = 0; i < tables->size(); ++i) (tables->suppressed(i) ? held : listening) += 1;
  tone_sets_.Add({{"state", "listening"}}).Set(listening);
  tone_sets_.Add({{"state", "held"}}).Set(held);

  // Uses the station's own monitor; before its first page the time counts from the start, so it
  // equals the uptime.
  since_last_page_.Set(now - station.health.last_page().value_or(start_));
  uptime_.Set(now - start_);
  level_.Set(static_cast<double>(station.max_audio_level.load()));

  std::ostringstream text;
  // Serialises everything collected, including the series set just above.
  prometheus::TextSerializer().Serialize(text, registry_->Collect());
  return text.str();
}

}  // namespace halvik
