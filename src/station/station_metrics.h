#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace halvik {

struct Station;

// The station's metrics in the Prometheus text format, for a Prometheus
// server that watches a fleet of stations. Counters and histograms are
// counted where things happen (thread-safe, from any thread); the gauges
// that mirror the station's state (pending deliveries, health conditions,
// tone sets, the time since the last page) are read from the station when
// a scrape asks.
//
// Names (all "halvik_"): pages_recognised_total{tone_set},
// alerts_started_total, deliveries_total{channel,outcome}, deliveries_pending{channel},
// page_event_latency_seconds, recording_delivery_latency_seconds{channel},
// input_level, blocks_total, loud_blocks_total, input_overflows_total,
// input_losses_total, health_condition{condition}, tone_sets{state},
// seconds_since_last_page, build_info{version}, uptime_seconds.
class StationMetrics {
 public:
  // `start`: when the station started (uptime counts from there).
  explicit StationMetrics(double start);
  StationMetrics(const StationMetrics&) = delete;
  StationMetrics& operator=(const StationMetrics&) = delete;

  // halvik_build_info{version} 1; set once at start-up, before any worker
  // or the GUI reads version().
  void build_info(const std::string& version);
  const std::string& version() const { return version_; }

  void page_recognised(const std::string& tone_set);
  void alert_started();
  // A delivery of `channel` ("mail", "webhook", ...) was delivered, or
  // given up (`delivered` false).
  void delivery_done(const std::string& channel, bool delivered);
  // From the match to the page event's delivery.
  void page_event_latency(double seconds);
  // From the end of the recording to a delivery that carried it.
  void recording_delivery_latency(const std::string& channel, double seconds);
  // One block of the detection input (its level is read from the station
  // at each scrape). Called for every block: two plain atomic counts, handed
  // to the registry when a scrape asks.
  void block(bool loud) {
    block_count_.fetch_add(1, std::memory_order_relaxed);
    if (loud) loud_count_.fetch_add(1, std::memory_order_relaxed);
  }
  void input_overflows(long long count);
  void input_lost();

  // The text of a scrape: the station's state read now, then every metric.
  std::string scrape(Station& station);

 private:
  const double start_;
  std::string version_;
  std::atomic<uint64_t> block_count_{0}, loud_count_{0};
  // What the registry's block counters hold; scrapes run one at a time.
  std::mutex scrape_mutex_;
  uint64_t published_blocks_ = 0, published_loud_ = 0;
  std::shared_ptr<prometheus::Registry> registry_ = std::make_shared<prometheus::Registry>();
  prometheus::Family<prometheus::Counter>& pages_;
  prometheus::Counter& alerts_;
  prometheus::Family<prometheus::Counter>& deliveries_;
  prometheus::Family<prometheus::Gauge>& pending_;
  prometheus::Histogram& page_latency_;
  prometheus::Family<prometheus::Histogram>& recording_latency_;
  prometheus::Gauge& level_;
  prometheus::Counter& blocks_;
  prometheus::Counter& loud_blocks_;
  prometheus::Counter& overflows_;
  prometheus::Counter& losses_;
  prometheus::Family<prometheus::Gauge>& health_;
  prometheus::Family<prometheus::Gauge>& tone_sets_;
  prometheus::Gauge& since_last_page_;
  prometheus::Gauge& uptime_;
};

}  // namespace halvik
