#include "detect/tone_detector.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <mutex>
#include <numbers>
#include <stdexcept>

#include "base/logger.h"
#include "base/text_form.h"

namespace halvik {

namespace {

constexpr int kBins = kBlockSamples / 2 + 1;  // 1025
constexpr int kBandLow = 46;
constexpr int kBandHigh = 650;
// Bin k stands for kBinBase * k / kBins Hz.
constexpr double kBinBase = 5512.5;

// The symmetric Hamming window of one block.
const std::array<double, kBlockSamples>& hamming() {
  static const auto window = [] {
    std::array<double, kBlockSamples> w{};
    for (size_t n = 0; n < kBlockSamples; ++n)
      w[n] = 0.54 - 0.46 * std::cos(2 * std::numbers::pi * double(n) / double(kBlockSamples - 1));
    return w;
  }();
  return window;
}

// Separate buffers (no aliasing) let the compiler use vector instructions.
void apply_window(const int16_t* __restrict samples, const double* __restrict window,
                  double* __restrict out) {
  for (size_t n = 0; n < kBlockSamples; ++n) out[n] = double(samples[n]) * window[n];
}

}  // namespace

std::mutex& fftw_planner_mutex() {
  static std::mutex m;
  return m;
}

// The squared magnitude (std::norm may take the square root and square it).
inline double power(const std::complex<double>& c) {
  return c.real() * c.real() + c.imag() * c.imag();
}

int band_peak(std::span<const std::complex<double>> bins) {
  if (bins.size() <= size_t(kBandHigh)) throw std::invalid_argument("too few bins");
  // Bins outside the band count as 0. The squared magnitude orders bins as
  // the magnitude does. Four interleaved lanes keep the comparisons
  // independent; each lane keeps its first largest bin, and the lanes are
  // joined so that the lowest of equal largest bins wins, as one pass would.
  constexpr int kLanes = 4;
  double lane_max[kLanes] = {};
  int lane_bin[kLanes] = {};
  int k = kBandLow;
  for (; k + kLanes - 1 <= kBandHigh; k += kLanes) {
    for (int l = 0; l < kLanes; ++l) {
      const double m = power(bins[k + l]);
      if (m > lane_max[l]) {
        lane_max[l] = m;
        lane_bin[l] = k + l;
      }
    }
  }
  for (; k <= kBandHigh; ++k) {
    const double m = power(bins[k]);
    if (m > lane_max[0]) {
      lane_max[0] = m;
      lane_bin[0] = k;
    }
  }
  double largest = 0;
  int peak = 0;  // all magnitudes zero: bin 0, the lowest of all
  for (int l = 0; l < kLanes; ++l) {
    if (lane_max[l] > largest || (lane_max[l] == largest && largest > 0 && lane_bin[l] < peak)) {
      largest = lane_max[l];
      peak = lane_bin[l];
    }
  }
  return peak;
}

struct FrequencyEstimator::Buffers {
  double* in = nullptr;
  fftw_complex* out = nullptr;
  fftw_plan plan = nullptr;
  const std::array<double, kBlockSamples>& window = hamming();
};

FrequencyEstimator::FrequencyEstimator() : b_(std::make_unique<Buffers>()) {
  std::lock_guard lock(fftw_planner_mutex());
  b_->in = fftw_alloc_real(kBlockSamples);
  b_->out = fftw_alloc_complex(kBins);
  if (!b_->in || !b_->out) {
    fftw_free(b_->in);
    fftw_free(b_->out);
    throw std::bad_alloc();
  }
  // FFTW_ESTIMATE picks the algorithm by rule, not by timing, so the same
  // build gives bit-identical transforms in every run: the live station and
  // the offline analysis of the same audio see the same numbers.
  b_->plan = fftw_plan_dft_r2c_1d(kBlockSamples, b_->in, b_->out, FFTW_ESTIMATE);
  if (!b_->plan) {
    fftw_free(b_->in);
    fftw_free(b_->out);
    throw std::runtime_error("cannot plan the block transform");
  }
}

FrequencyEstimator::~FrequencyEstimator() {
  std::lock_guard lock(fftw_planner_mutex());
  fftw_destroy_plan(b_->plan);
  fftw_free(b_->in);
  fftw_free(b_->out);
}

double FrequencyEstimator::estimate(std::span<const int16_t> block, double tone_offset) {
  if (block.size() != kBlockSamples)
    throw std::invalid_argument("a detection block holds " + std::to_string(kBlockSamples) +
                                " samples, not " + std::to_string(block.size()));
  apply_window(block.data(), b_->window.data(), b_->in);
  fftw_execute(b_->plan);

  const int peak = band_peak(std::span<const std::complex<double>>(
      reinterpret_cast<const std::complex<double>*>(b_->out), kBins));
  peak_bin_ = peak;
  double freq = kBinBase * peak / kBins * (1 + tone_offset);
  if (freq == 0) {
    // All magnitudes zero, or an offset of -1: the second bin of the
    // ascending order of magnitudes. Bins 0 and 1 are always cleared, so with
    // equal magnitudes kept in bin order that is bin 1, without the offset.
    freq = kBinBase * 1 / kBins;
  }
  return freq;
}

std::span<const std::complex<double>> FrequencyEstimator::spectrum() const {
  return {reinterpret_cast<const std::complex<double>*>(b_->out), size_t(kBins)};
}

void FrequencyHistory::append(double entry) {
  std::memmove(entries_.data(), entries_.data() + 1, (kHistoryLength - 1) * sizeof(double));
  entries_[kHistoryLength - 1] = entry;
}

bool pattern_matches(std::span<const double> window, std::span<const double> pattern,
                     double tolerance) {
  // Newest first: the entry that tells a page from everything else most often
  // is the latest block.
  for (size_t i = pattern.size(); i-- > 0;) {
    const double r = std::fabs(1 - window[i] / pattern[i]);
    if (!(r < tolerance || r > 100000)) return false;
  }
  return true;
}

bool closing_tone_sounds(std::span<const double> pattern, double entry, double tolerance) {
  const double quiet[] = {kQuietMarker};
  for (size_t i = pattern.size(); i-- > 0;) {
    const std::span<const double> tone = pattern.subspan(i, 1);
    if (pattern_matches(quiet, tone, tolerance)) continue;
    const double block[] = {entry};
    return pattern_matches(block, tone, tolerance);
  }
  return false;
}

ToneDetector::ToneDetector(DetectorContext context, Options options)
    : context_(context), options_(options) {}

void ToneDetector::loud_block(std::span<const int16_t> block, long long level) {
  const double freq = estimator_.estimate(block, context_.tone_offset_now());
  context_.freq.store(freq);
  if (options_.print_block_lines)
    print(double_text(freq) + " " + std::to_string(level) + " " +
          double_text(context_.clock.now()));
  history_.append(freq);

  // One unit for the whole block: a reload meanwhile takes effect next block.
  const auto tables = context_.tones.current();
  release_ended_tones(*tables);
  for (size_t i = 0; i < tables->size(); ++i) {
    // A suppressed set is out of detection whatever the estimates are.
    if (tables->suppressed(i)) continue;
    const auto pattern = tables->full_pattern(i);
    const ToneSet& set = tables->set(i);
    if (holds(set.name) || !context_.listens_for(set.name)) continue;
    if (!pattern_matches(history_.newest(pattern.size()), pattern, set.tone_tolerance)) continue;
    held_.push_back(set.name);
    // Detectors of other receivers run beside this one: of two that hear the
    // same page at once, only the one that takes the set out alerts.
    if (options_.take_out_on_match && !tables->take_out(i)) continue;
    if (options_.print_found_lines) print(set.description + " Tone Set Found");
    if (on_match) on_match(set.name);
  }
}

void ToneDetector::analyse(std::span<const int16_t> block, long long level) {
  if (static_cast<double>(level) > context_.audio_threshold_now())
    loud_block(block, level);
  else
    quiet_block();
}

void ToneDetector::quiet_block() {
  history_.append(kQuietMarker);
  if (!held_.empty()) release_ended_tones(*context_.tones.current());
}

bool ToneDetector::holds(const std::string& toneset) const {
  return std::find(held_.begin(), held_.end(), toneset) != held_.end();
}

void ToneDetector::release_ended_tones(const ToneTables& tables) {
  const double newest = history_.entries().back();
  std::erase_if(held_, [&](const std::string& name) {
    const auto index = tables.index_of(name);
    // A set the tables in force no longer have cannot match.
    if (!index) return true;
    return !closing_tone_sounds(tables.full_pattern(*index), newest,
                                tables.set(*index).tone_tolerance);
  });
}

}  // namespace halvik
