#include "detect/short_tone_detector.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>

#include "base/logger.h"
#include "detect/selcall_tables.h"
#include "detect/tone_tolerance.h"

namespace halvik {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A window quieter than this RMS (of 32768) holds no tone: quantisation and
// hum are not decided on.
constexpr double kFloorRms = 30;
// The share of a window's energy the strongest tone must hold (a clean tone
// holds about 1; one at 6 dB under white noise about 0.2).
constexpr double kMinShare = 0.08;
// How many times stronger than any rival the strongest tone must be (a tone
// sounding over 60 % of the window is). Rivals
// are the bank frequencies further than kSameToneHz from it: nearer ones see
// the same tone through the window's main lobe, and the measured frequency
// tells which of them it is.
constexpr double kMargin = 2;
constexpr double kSameToneHz = 60;
// DTMF: the row and column together hold this share of the window's energy,
// and neither is more than kTwist times the other (8 dB).
constexpr double kDtmfShare = 0.1;
constexpr double kTwist = 6.3;

double wrap(double radians) {
  return std::remainder(radians, 2 * std::numbers::pi);
}

// The frequencies a tone set is heard on.
std::vector<double> frequencies_of(const ToneSet& set) {
  switch (set.kind) {
    case ToneKind::hilow:
      return {set.hitone, set.lowtone};
    case ToneKind::pulsed:
      return {set.pulsetone};
    case ToneKind::selcall: {
      const auto standard = selcall_standard_named(set.selcall_standard);
      if (!standard) return {};
      const auto& hz = selcall_table(*standard).hz;
      return {hz.begin(), hz.end()};
    }
    case ToneKind::dtmf: {
      std::vector<double> hz(kDtmfRows.begin(), kDtmfRows.end());
      hz.insert(hz.end(), kDtmfColumns.begin(), kDtmfColumns.end());
      return hz;
    }
    case ToneKind::two_tone:
    case ToneKind::long_tone:
      return {};
  }
  return {};
}

// The windows of `seconds`, at most 1e9 (about 115 days; tones.cfg does not
// bound every length, and the counts stay in an int).
int hops_of(double seconds) {
  return static_cast<int>(std::lround(std::clamp(seconds / kShortHopSeconds, 0.0, 1e9)));
}

// Turns the symbol of each window (-1: none) into runs of one symbol. A run
// goes on over up to kBridge windows of something else (a noisy window, the
// change between two tones); it ends when another symbol holds two windows
// running or more than kBridge windows lack it.
class RunTracker {
 public:
  static constexpr int kBridge = 1;
  struct Run {
    int symbol;
    int hops;
  };

  std::optional<Run> step(int symbol) {
    if (symbol == current_) {
      hops_ += miss_ + 1;
      miss_ = 0;
      next_hops_ = 0;
      return std::nullopt;
    }
    ++miss_;
    if (next_hops_ > 0 && symbol == next_)
      ++next_hops_;
    else {
      next_ = symbol;
      next_hops_ = 1;
    }
    if (next_hops_ < 2 && miss_ <= kBridge) return std::nullopt;
    // The windows of the change that the new run does not hold go to the
    // ended one: the runs tile the windows.
    const Run ended{current_, hops_ + miss_ - next_hops_};
    current_ = next_;
    hops_ = next_hops_;
    miss_ = 0;
    next_hops_ = 0;
    return ended;
  }
  // The run going on (its windows so far, bridged ones included).
  int symbol() const { return current_; }
  int hops() const { return hops_ + miss_; }

 private:
  int current_ = -1;
  int hops_ = 0;
  int miss_ = 0;
  int next_ = -1;
  int next_hops_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- the bank

namespace {

constexpr size_t kBins = ShortToneBank::kShortTransform / 2 + 1;

}  // namespace

// The real transform of one window: the windowed samples zero-padded to
// kShortTransform, and the spectra of this window and the one before.
struct ShortToneBank::Transform {
  double* in = nullptr;
  std::complex<double>* spectrum[2] = {nullptr, nullptr};
  int current = 0;
  fftw_plan plan = nullptr;

  Transform() {
    std::lock_guard lock(fftw_planner_mutex());
    in = fftw_alloc_real(kShortTransform);
    auto* out0 = fftw_alloc_complex(kBins);
    auto* out1 = fftw_alloc_complex(kBins);
    if (in && out0 && out1) {
      std::fill(in, in + kShortTransform, 0.0);
      // FFTW_ESTIMATE: the same transform in every run (see FrequencyEstimator).
      plan =
          fftw_plan_dft_r2c_1d(int(kShortTransform), in, out0, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    }
    if (!plan) {
      fftw_free(in);
      fftw_free(out0);
      fftw_free(out1);
      throw std::runtime_error("cannot plan the short-tone transform");
    }
    spectrum[0] = reinterpret_cast<std::complex<double>*>(out0);
    spectrum[1] = reinterpret_cast<std::complex<double>*>(out1);
    std::fill(spectrum[0], spectrum[0] + kBins, std::complex<double>{});
    std::fill(spectrum[1], spectrum[1] + kBins, std::complex<double>{});
  }
  ~Transform() {
    std::lock_guard lock(fftw_planner_mutex());
    fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(spectrum[0]);
    fftw_free(spectrum[1]);
  }
  Transform(const Transform&) = delete;
  Transform& operator=(const Transform&) = delete;

  // Transforms the input into the other spectrum, which becomes the current one.
  void run() {
    current ^= 1;
    // Both spectra are allocated alike, so the plan runs on either.
    fftw_execute_dft_r2c(plan, in, reinterpret_cast<fftw_complex*>(spectrum[current]));
  }
  // The window before the first: nothing.
  void clear_current() {
    std::fill(spectrum[current], spectrum[current] + kBins, std::complex<double>{});
  }
  const std::complex<double>* now() const { return spectrum[current]; }
  const std::complex<double>* before() const { return spectrum[current ^ 1]; }
};

ShortToneBank::ShortToneBank() : transform_(std::make_unique<Transform>()), hann_(kShortWindow) {
  double sum = 0, sum_squares = 0;
  for (size_t n = 0; n < kShortWindow; ++n) {
    hann_[n] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(n) / double(kShortWindow));
    sum += hann_[n];
    sum_squares += hann_[n] * hann_[n];
  }
  hann_squares_ = sum_squares;
  tone_gain_ = sum * sum / (2 * sum_squares);
  pending_.reserve(kShortHop + kBlockSamples + kShortWindow);
}

ShortToneBank::~ShortToneBank() = default;

void ShortToneBank::set_frequencies(std::vector<double> hz) {
  std::sort(hz.begin(), hz.end());
  hz.erase(std::unique(hz.begin(), hz.end()), hz.end());
  hz_ = std::move(hz);
  // Each frequency's nearest bin, with a neighbour each side (bins 1 and
  // kBins - 2 at the ends, where no tone is heard).
  bin_.clear();
  for (double f : hz_) {
    const double bin = std::round(f * double(kShortTransform) / kSampleRate);
    bin_.push_back(size_t(std::clamp(bin, 1.0, double(kBins - 2))));
  }
  power_.assign(hz_.size(), 0);
  peak_.assign(hz_.size(), 0);
  same_tone_.clear();
  for (double f : hz_) {
    const auto lo = std::lower_bound(hz_.begin(), hz_.end(), f - kSameToneHz);
    const auto hi = std::upper_bound(hz_.begin(), hz_.end(), f + kSameToneHz);
    same_tone_.emplace_back(lo - hz_.begin(), hi - hz_.begin());
  }
  first_bin_ = bin_.empty() ? 0 : *std::min_element(bin_.begin(), bin_.end()) - 1;
  bin_power_.assign(bin_.empty() ? 0 : *std::max_element(bin_.begin(), bin_.end()) + 2 - first_bin_,
                    0);
  auto indexes = [&](const auto& table) {
    std::vector<int> at;
    for (double f : table) {
      const auto it = std::find(hz_.begin(), hz_.end(), f);
      at.push_back(it == hz_.end() ? -1 : static_cast<int>(it - hz_.begin()));
    }
    return at;
  };
  dtmf_rows_ = indexes(kDtmfRows);
  dtmf_columns_ = indexes(kDtmfColumns);
}

void ShortToneBank::feed(std::span<const int16_t> samples, double tone_offset,
                         const std::function<void(const ShortToneWindow&)>& on_window) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  size_t at = next_;
  for (; at + kShortWindow <= pending_.size(); at += kShortHop) {
    const double* before = at >= kShortHop ? pending_.data() + at - kShortHop : nullptr;
    on_window(analyse_window(pending_.data() + at, before, tone_offset));
  }
  // Keeps the last window's first hop: a loud window after a quiet one
  // transforms its predecessor too.
  const size_t keep = at >= kShortHop ? at - kShortHop : 0;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(keep));
  next_ = at - keep;
}

double ShortToneBank::measured_hz(size_t index, double tone_offset) const {
  // A tone of angular frequency w' turns every bin of its main lobe by
  // w' * hop from one window to the next; the turn of the bin's own centre
  // frequency leaves the offset (within +-50 Hz of the centre). The centre,
  // not the bank frequency: frequencies that share a bin share its value,
  // and the centre lies nearest to the tone among them all.
  const size_t bin = bin_[index];
  const double w = 2 * std::numbers::pi * double(bin) / double(kShortTransform);
  const double turn = std::arg(transform_->now()[bin] * std::conj(transform_->before()[bin]));
  const double offset = wrap(turn - w * double(kShortHop)) / double(kShortHop);
  return (w + offset) * kSampleRate / (2 * std::numbers::pi) * (1 + tone_offset);
}

double ShortToneBank::window(const double* __restrict samples) {
  double* __restrict in = transform_->in;
  const double* __restrict hann = hann_.data();
  for (size_t n = 0; n < kShortWindow; ++n) in[n] = samples[n] * hann[n];
  // Four running sums, so that the compiler may add them in vector lanes.
  constexpr size_t kLanes = 4;
  double sums[kLanes] = {};
  for (size_t n = 0; n < kShortWindow; n += kLanes)
    for (size_t l = 0; l < kLanes; ++l) sums[l] += in[n + l] * in[n + l];
  return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

ShortToneWindow ShortToneBank::analyse_window(const double* samples, const double* before,
                                              double tone_offset) {
  ShortToneWindow out{kNaN, kNaN, kNaN};
  const size_t count = hz_.size();
  if (count == 0) {
    previous_valid_ = false;
    return out;
  }
  const double energy = window(samples);
  if (energy < kFloorRms * kFloorRms * hann_squares_) {
    previous_valid_ = false;
    return out;
  }
  // A quiet window is not transformed: a loud one after it transforms its
  // predecessor first, so that its frequencies are measured all the same.
  if (!previous_valid_) {
    if (before) {
      window(before);
      transform_->run();
      window(samples);
    } else {
      transform_->clear_current();
    }
  }
  transform_->run();
  previous_valid_ = true;
  const std::complex<double>* spectrum = transform_->now();
  const double scale = 1 / (energy * tone_gain_);
  // Not std::norm, which may take the magnitude's square root and square it.
  {
    const double* __restrict x = reinterpret_cast<const double*>(spectrum + first_bin_);
    double* __restrict bins = bin_power_.data();
    for (size_t b = 0; b < bin_power_.size(); ++b)
      bins[b] = (x[2 * b] * x[2 * b] + x[2 * b + 1] * x[2 * b + 1]) * scale;
  }
  // Which frequency a window holds is told by the bins nearest to them.
  // How strong it is, by the stronger of that bin and its neighbours: a
  // tone off its frequency (a transmitter off tune) loses less there.
  for (size_t k = 0; k < count; ++k) {
    const double* at = bin_power_.data() + (bin_[k] - first_bin_);
    power_[k] = at[0];
    peak_[k] = std::max(at[0], std::max(at[-1], at[1]));
  }

  // The strongest single tone, against its rivals.
  size_t best = 0;
  for (size_t k = 1; k < count; ++k)
    if (power_[k] > power_[best]) best = k;
  double rival = 0;
  for (size_t k = 0; k < same_tone_[best].first; ++k) rival = std::max(rival, power_[k]);
  for (size_t k = same_tone_[best].second; k < count; ++k) rival = std::max(rival, power_[k]);
  if (peak_[best] >= kMinShare && peak_[best] >= kMargin * rival)
    out.tone_hz = measured_hz(best, tone_offset);

  // The strongest DTMF row and column, each against the other rows or columns.
  auto strongest = [&](const std::vector<int>& group) -> std::optional<size_t> {
    int top = -1;
    double second = 0;
    for (int k : group) {
      if (k < 0) return std::nullopt;
      if (top < 0 || power_[size_t(k)] > power_[size_t(top)]) {
        if (top >= 0) second = std::max(second, power_[size_t(top)]);
        top = k;
      } else {
        second = std::max(second, power_[size_t(k)]);
      }
    }
    if (top < 0 || peak_[size_t(top)] < kMargin * second) return std::nullopt;
    return size_t(top);
  };
  const auto row = strongest(dtmf_rows_);
  const auto column = strongest(dtmf_columns_);
  if (row && column) {
    const double r = peak_[*row], c = peak_[*column];
    if (r + c >= kDtmfShare && r <= kTwist * c && c <= kTwist * r) {
      out.row_hz = measured_hz(*row, tone_offset);
      out.column_hz = measured_hz(*column, tone_offset);
    }
  }
  return out;
}

// ---------------------------------------------------------------- decoders

// What hears one tone set: turns the windows into runs of the set's symbols
// and those into a page. step() is true when the page is complete. After a
// match the decoder holds until the page's pattern breaks, so a page sent
// on does not match twice.
class ShortToneDetector::Decoder {
 public:
  explicit Decoder(ToneSet set) : set_(std::move(set)) {}
  virtual ~Decoder() = default;
  const ToneSet& set() const { return set_; }

  bool step(const ShortToneWindow& window) {
    const int symbol = window.empty() ? -1 : symbol_of(window);
    const auto ended = runs_.step(symbol);
    bool matched = false;
    if (ended) matched = on_run(ended->symbol, ended->hops);
    matched = on_window(runs_.symbol(), runs_.hops()) || matched;
    if (!matched) return false;
    if (held_) return false;
    held_ = true;
    return true;
  }

 protected:
  // The symbol a window holds for this set; -1 for none.
  virtual int symbol_of(const ShortToneWindow& window) const = 0;
  // A run has ended: true when it completes the page.
  virtual bool on_run(int symbol, int hops) = 0;
  // After every window, the run going on: true when it completes the page.
  virtual bool on_window(int /*symbol*/, int /*hops*/) { return false; }
  // The page's pattern broke: a page may match again.
  void release() { held_ = false; }

  ToneSet set_;

 private:
  RunTracker runs_;
  bool held_ = false;
};

namespace {

// Five-tone selective call: digits of tones at least 60 % of the standard's
// length and at most twice it (CCIR and EEA differ by their lengths alone),
// E the digit before it again; a gap of two tone lengths ends the call, which
// matches when it is the set's digits.
class SelcallDecoder : public ShortToneDetector::Decoder {
 public:
  static constexpr double kPageGapSeconds = 1;

  explicit SelcallDecoder(ToneSet set) : Decoder(std::move(set)) {
    const auto standard = selcall_standard_named(set_.selcall_standard);
    if (standard) table_ = &selcall_table(*standard);
    const double tone = table_ ? table_->tone_seconds : 0.07;
    min_hops_ = std::max(2, static_cast<int>(std::floor(0.6 * tone / kShortHopSeconds)));
    max_hops_ = std::max(min_hops_ + 1, hops_of(2 * tone) + 1);
    gap_hops_ = std::max(3, hops_of(2 * tone));
  }

 protected:
  int symbol_of(const ShortToneWindow& window) const override {
    return table_ ? nearest_within(table_->hz, window.tone_hz, set_.tone_tolerance) : -1;
  }
  bool on_run(int symbol, int hops) override {
    if (symbol < 0 || hops < min_hops_) {
      since_digit_ = std::min(since_digit_ + hops, 1 << 20);
      return false;
    }
    since_digit_ = 0;
    if (hops > max_hops_) {
      broken_ = true;  // a held tone, not a call
    } else if (symbol == kSelcallRepeat) {
      if (call_.empty()) broken_ = true;
      call_ += call_.empty() ? '?' : call_.back();
    } else {
      call_ += selcall_symbol_char(symbol);
    }
    if (call_.size() > 32) broken_ = true;
    return false;
  }
  bool on_window(int symbol, int hops) override {
    const int gap = since_digit_ + (symbol < 0 || hops < min_hops_ ? hops : 0);
    // Calls sent again after short pauses are one page; a second apart, another.
    if (gap >= hops_of(kPageGapSeconds)) release();
    if (gap < gap_hops_ || (call_.empty() && !broken_)) return false;
    const bool match = !broken_ && call_ == set_.selcall;
    if (!match) release();
    call_.clear();
    broken_ = false;
    return match;
  }

 private:
  const SelcallTable* table_ = nullptr;
  int min_hops_ = 2, max_hops_ = 8, gap_hops_ = 3;
  std::string call_;
  bool broken_ = false;
  int since_digit_ = 0;  // windows since the last digit ended, or since the start
};

// DTMF: keys held 40 ms at least; the set matches when the keys heard since
// the last pause of two seconds end with its keys.
class DtmfDecoder : public ShortToneDetector::Decoder {
 public:
  using Decoder::Decoder;

 protected:
  // A key between pauses sounds in about (length + window) / hop windows:
  // keys of 40 ms are heard, of 20 ms not.
  static constexpr int kMinHops = 5;
  static constexpr double kResetSeconds = 2;

  int symbol_of(const ShortToneWindow& window) const override {
    const int row = nearest_within(kDtmfRows, window.row_hz, set_.tone_tolerance);
    const int column = nearest_within(kDtmfColumns, window.column_hz, set_.tone_tolerance);
    return row < 0 || column < 0 ? -1 : row * 4 + column;
  }
  bool on_run(int symbol, int hops) override {
    if (symbol < 0 || hops < kMinHops) return false;
    static constexpr std::string_view kKeys = "123A456B789C*0#D";
    keys_ += kKeys[size_t(symbol)];
    if (keys_.size() > set_.dtmf.size()) keys_.erase(0, keys_.size() - set_.dtmf.size());
    if (keys_ != set_.dtmf) return false;
    keys_.clear();
    return true;
  }
  bool on_window(int symbol, int hops) override {
    if (symbol < 0 && hops >= hops_of(kResetSeconds)) {
      keys_.clear();
      release();
    }
    return false;
  }

 private:
  std::string keys_;
};

// Hi-low: the two tones alternating, each 0.5 to 1.6 periods long, for
// hilow_seconds (less half a period) in all.
class HilowDecoder : public ShortToneDetector::Decoder {
 public:
  explicit HilowDecoder(ToneSet set) : Decoder(std::move(set)) {
    const double period = hops_of(set_.hilow_period);
    min_hops_ = std::max(1, static_cast<int>(std::floor(0.5 * period)));
    max_hops_ = std::max(min_hops_ + 1, static_cast<int>(std::ceil(1.6 * period)));
    need_hops_ = std::max(2 * min_hops_, hops_of(set_.hilow_seconds - 0.5 * set_.hilow_period));
  }

 protected:
  int symbol_of(const ShortToneWindow& window) const override {
    const double tones[] = {set_.hitone, set_.lowtone};
    return nearest_within(tones, window.tone_hz, set_.tone_tolerance);
  }
  bool on_run(int symbol, int hops) override {
    if (symbol < 0) {
      if (hops > min_hops_) restart();
      return false;
    }
    if (hops < min_hops_ || hops > max_hops_) {
      restart();
      return false;
    }
    if (symbol == last_) restart();
    last_ = symbol;
    total_ = std::min(total_ + hops, need_hops_);  // a warble held on for days stays in range
    return total_ >= need_hops_;
  }
  bool on_window(int symbol, int hops) override {
    if (symbol < 0 || symbol == last_ || hops > max_hops_) return false;
    return total_ + hops >= need_hops_;
  }

 private:
  int min_hops_ = 1, max_hops_ = 2, need_hops_ = 2;
  int last_ = -1;
  int total_ = 0;

  void restart() {
    last_ = -1;
    total_ = 0;
    release();
  }
};

// Pulsed: pulse_count pulses of the tone, each 0.5 to 1.6 times pulse_on
// long, the pauses between them 0.5 to 1.6 times pulse_off. Another tone
// holding a pause's worth of windows breaks the train: a warble whose one
// tone is near the pulse tone alternates with another tone, not with a
// pause. Shorter glimpses of another tone (where a pulse starts or ends in
// noise) count as pause.
class PulsedDecoder : public ShortToneDetector::Decoder {
 public:
  explicit PulsedDecoder(ToneSet set) : Decoder(std::move(set)) {
    const double on = hops_of(set_.pulse_on);
    const double off = hops_of(set_.pulse_off);
    on_min_ = std::max(1, static_cast<int>(std::floor(0.5 * on)));
    on_max_ = std::max(on_min_ + 1, static_cast<int>(std::ceil(1.6 * on)));
    off_min_ = std::max(1, static_cast<int>(std::floor(0.5 * off)));
    off_max_ = std::max(off_min_ + 1, static_cast<int>(std::ceil(1.6 * off)));
  }

 protected:
  static constexpr int kPulse = 0, kOtherTone = 1;
  int symbol_of(const ShortToneWindow& window) const override {
    if (within_tolerance(window.tone_hz, set_.pulsetone, set_.tone_tolerance)) return kPulse;
    return std::isnan(window.tone_hz) ? -1 : kOtherTone;
  }
  bool on_run(int symbol, int hops) override {
    if (symbol != kPulse) {
      if (symbol == kOtherTone && hops >= off_min_) {
        restart();
        return false;
      }
      pause_hops_ = std::min(pause_hops_ + hops, off_max_ + 1);
      if (pause_hops_ > off_max_) restart();
      return false;
    }
    const bool pause_fits = pause_hops_ >= off_min_ && pause_hops_ <= off_max_;
    pause_hops_ = 0;
    if (hops < on_min_ || hops > on_max_) {
      restart();
      return false;
    }
    pulses_ = pulses_ > 0 && pause_fits ? pulses_ + 1 : 1;
    return pulses_ >= set_.pulse_count;
  }
  bool on_window(int symbol, int hops) override {
    // A pause already too long ends the train without waiting for a tone.
    if (symbol != kPulse && pulses_ > 0 && pause_hops_ + hops > off_max_) restart();
    return false;
  }

 private:
  int on_min_ = 1, on_max_ = 2, off_min_ = 1, off_max_ = 2;
  long long pulses_ = 0;
  int pause_hops_ = 0;  // the windows since the last pulse ended

  void restart() {
    pulses_ = 0;
    pause_hops_ = 0;
    release();
  }
};

std::unique_ptr<ShortToneDetector::Decoder> decoder_for(const ToneSet& set) {
  switch (set.kind) {
    case ToneKind::selcall:
      return std::make_unique<SelcallDecoder>(set);
    case ToneKind::dtmf:
      return std::make_unique<DtmfDecoder>(set);
    case ToneKind::hilow:
      return std::make_unique<HilowDecoder>(set);
    case ToneKind::pulsed:
      return std::make_unique<PulsedDecoder>(set);
    case ToneKind::two_tone:
    case ToneKind::long_tone:
      return nullptr;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- the detector

ShortToneDetector::ShortToneDetector(DetectorContext context, Options options)
    : context_(context), options_(options) {}

ShortToneDetector::~ShortToneDetector() = default;

void ShortToneDetector::follow(std::shared_ptr<const ToneTables> tables) {
  // A set the new unit has unchanged keeps its decoder, and a page it is
  // hearing goes on across the reload.
  std::vector<std::unique_ptr<Decoder>> decoders(tables->size());
  std::vector<double> hz;
  for (size_t i = 0; i < tables->size(); ++i) {
    const ToneSet& set = tables->set(i);
    if (has_block_pattern(set.kind) || !context_.listens_for(set.name)) continue;
    for (auto& old : decoders_)
      if (old && old->set() == set) decoders[i] = std::move(old);
    if (!decoders[i]) decoders[i] = decoder_for(set);
    const auto f = frequencies_of(set);
    hz.insert(hz.end(), f.begin(), f.end());
  }
  decoders_ = std::move(decoders);
  tables_ = std::move(tables);
  // The same frequencies keep the bank's samples and last values.
  std::sort(hz.begin(), hz.end());
  hz.erase(std::unique(hz.begin(), hz.end()), hz.end());
  if (hz != bank_.frequencies()) bank_.set_frequencies(std::move(hz));
}

void ShortToneDetector::analyse(std::span<const int16_t> block) {
  if (block.size() != kBlockSamples)
    throw std::invalid_argument("a detection block holds " + std::to_string(kBlockSamples) +
                                " samples, not " + std::to_string(block.size()));
  // One unit for the whole block: a reload meanwhile takes effect next block.
  auto tables = context_.tones.current();
  if (tables != tables_) follow(std::move(tables));
  // A station without sets of these kinds pays nothing for them. (The few
  // samples of a window left pending stay; when sets come, their decoders
  // start afresh, and one window cannot make a page.)
  if (bank_.frequencies().empty()) return;
  bank_.feed(block, context_.tone_offset_now(), [&](const ShortToneWindow& window) {
    for (size_t i = 0; i < decoders_.size(); ++i) {
      if (!decoders_[i] || !decoders_[i]->step(window)) continue;
      // A suppressed set is out of detection: its alert keeps it out.
      if (tables_->suppressed(i)) continue;
      if (options_.take_out_on_match && !tables_->take_out(i)) continue;
      const ToneSet& set = tables_->set(i);
      if (options_.print_found_lines) print(set.description + " Tone Set Found");
      if (on_match) on_match(set.name);
    }
  });
}

}  // namespace halvik
