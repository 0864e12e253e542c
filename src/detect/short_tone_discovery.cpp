#include "detect/short_tone_discovery.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "audio/audio_format.h"
#include "audio/file_blocks.h"
#include "base/text_form.h"
#include "detect/block_clock.h"
#include "detect/selcall_tables.h"
#include "detect/tone_tables.h"
#include "detect/tone_tolerance.h"

namespace halvik {

namespace {

// The bank's grid: every kGridStepHz from kGridLowHz to kGridHighHz. A tone
// lies within half a step of a grid frequency, well inside its main lobe,
// and the measured frequency (the phase turn over one hop) is exact to a few
// Hz for any tone within 50 Hz of it.
constexpr double kGridLowHz = 400;
constexpr double kGridHighHz = 3000;
constexpr double kGridStepHz = 25;
// Windows of one steady tone lie within this ratio of the run's mean.
constexpr double kRunTolerance = 0.015;
// A steady run: this share of its windows lies within kSteadyTolerance of its
// median. Speech wanders off; a tone under light noise stays.
constexpr double kSteadyShare = 0.8;
constexpr double kSteadyTolerance = 0.01;
// The fewest windows of a run worth looking at, and of a DTMF key (as the
// detector's DTMF decoder counts them).
constexpr size_t kMinRunWindows = 3;
constexpr size_t kMinKeyWindows = 5;
// Runs that follow each other within this many windows are back to back.
constexpr size_t kAdjacentWindows = 3;
// A window holding a tone that ends within it still sees it against silence:
// a run reaches this many samples past a tone's edge that borders silence.
constexpr double kEdgeSamples = 60;
// Two tones of different symbols lie at least this ratio apart.
constexpr double kDifferentTone = 0.03;
// Selective calls: the tones of a call, and each tone's length against the
// standard's (the detector takes 0.6 to 2 times).
constexpr size_t kMinCallTones = 4;
constexpr size_t kMaxCallTones = 8;
constexpr double kLongestCallTone = 0.25;
constexpr double kCallToneShortest = 0.6;
constexpr double kCallToneLongest = 1.8;
constexpr double kSymbolTolerance = 0.025;
// Hi-low: at least this many tones, this long in all, each this long.
constexpr size_t kMinHilowTones = 4;
constexpr double kMinHilowSeconds = 1.0;
constexpr double kHilowToneShortest = 0.08;
constexpr double kHilowToneLongest = 2.0;
// Pulsed: at least this many pulses, pulses and pauses within these lengths
// and within kPulseSpread of the first; the pauses quieter than the pulses
// by kPauseQuieter in power (a steady tone broken up by noise is not).
// A pulse is a short tone: tones of a second and more, even of one
// frequency and evenly apart, are single tones the block detector hears.
constexpr int kMinPulses = 3;
constexpr double kPulseShortest = 0.04;
constexpr double kPulseLongest = 1.0;
constexpr double kPauseLongest = 2.0;
constexpr double kPulseSpread = 1.6;
constexpr double kPauseQuieter = 0.3;
// DTMF: at least this many keys, each within kKeyPause of the one before.
constexpr size_t kMinDtmfKeys = 3;
constexpr double kKeyPause = 1.0;
constexpr double kDtmfTolerance = 0.03;
constexpr std::string_view kDtmfKeys = "123A456B789C*0#D";  // row by row

double seconds_of_sample(double sample) {
  return sample / kSampleRate;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto mid = values.begin() + long(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

// A run of windows holding one steady tone or one DTMF key.
struct Run {
  int key = -1;  // DTMF key, or -1 for a tone
  double hz = 0;
  size_t first = 0, last = 0;  // windows
  double start = 0, end = 0;   // seconds, its edges at silence pulled in
  bool steady = false;
  double length() const { return end - start; }
  size_t windows() const { return last - first + 1; }
};

std::vector<Run> cut_runs(const std::vector<ShortToneScanner::Window>& windows) {
  std::vector<Run> runs;
  const size_t n = windows.size();
  size_t i = 0;
  while (i < n) {
    const auto& w = windows[i];
    if (w.key < 0 && std::isnan(w.tone_hz)) {
      ++i;
      continue;
    }
    Run run;
    run.key = w.key;
    run.first = run.last = i;
    std::vector<double> hz;
    double sum = 0;
    auto add = [&](size_t j) {
      run.last = j;
      if (run.key < 0) {
        hz.push_back(windows[j].tone_hz);
        sum += windows[j].tone_hz;
      }
    };
    auto fits = [&](size_t j) {
      const auto& x = windows[j];
      if (run.key >= 0) return x.key == run.key;
      return x.key < 0 && !std::isnan(x.tone_hz) &&
             within_tolerance(x.tone_hz, sum / double(hz.size()), kRunTolerance);
    };
    add(i);
    size_t j = i + 1;
    // A window between two tones, or at a tone's start, may measure neither:
    // when the two after it agree with each other and not with it, the run
    // is theirs and it counts as the run's first window.
    if (run.key < 0 && i + 2 < n && !fits(i + 1)) {
      const auto &b = windows[i + 1], &c = windows[i + 2];
      if (b.key < 0 && c.key < 0 && !std::isnan(b.tone_hz) && !std::isnan(c.tone_hz) &&
          within_tolerance(b.tone_hz, c.tone_hz, kRunTolerance)) {
        hz.clear();
        sum = 0;
        add(i + 1);
        run.first = i;
        j = i + 2;
      }
    }
    while (j < n) {
      if (fits(j)) {
        add(j++);
      } else if (j + 1 < n && fits(j + 1)) {  // one window of something else
        add(j + 1);
        j += 2;
      } else {
        break;
      }
    }
    if (run.key < 0) {
      run.hz = median(hz);
      // The first and last window hold the tone in part: their phase turn
      // against the window before or after says little.
      const auto inner_first = hz.begin() + (hz.size() > 2 ? 1 : 0);
      const auto inner_last = hz.end() - (hz.size() > 2 ? 1 : 0);
      const auto near = std::count_if(inner_first, inner_last, [&](double h) {
        return within_tolerance(h, run.hz, kSteadyTolerance);
      });
      run.steady = double(near) >= kSteadyShare * double(inner_last - inner_first);
    } else {
      run.steady = true;
    }
    // The windows' centres, each standing for one hop.
    run.start =
        seconds_of_sample(double(run.first * kShortHop) + kShortWindow / 2.0 - kShortHop / 2.0);
    run.end =
        seconds_of_sample(double(run.last * kShortHop) + kShortWindow / 2.0 + kShortHop / 2.0);
    runs.push_back(run);
    i = run.last + 1;
  }
  // An edge at silence (no run right before or after) reaches past the tone.
  for (size_t r = 0; r < runs.size(); ++r) {
    if (r == 0 || runs[r - 1].last + kAdjacentWindows < runs[r].first)
      runs[r].start += seconds_of_sample(kEdgeSamples);
    if (r + 1 == runs.size() || runs[r].last + kAdjacentWindows < runs[r + 1].first)
      runs[r].end -= seconds_of_sample(kEdgeSamples);
  }
  std::erase_if(runs, [](const Run& r) { return r.windows() < kMinRunWindows; });
  return runs;
}

bool adjacent(const Run& a, const Run& b) {
  return a.last + kAdjacentWindows >= b.first;
}

// The call `tones` makes in the standard whose tone length fits best, if any.
std::optional<ShortToneHeard> as_call(std::span<const Run> tones) {
  std::optional<ShortToneHeard> best;
  double best_score = std::numeric_limits<double>::infinity();
  for (SelcallStandard standard : kSelcallStandards) {
    const SelcallTable& table = selcall_table(standard);
    std::string digits;
    double score = 0, spread = 0;
    bool fits = true;
    for (const Run& run : tones) {
      const int symbol = nearest_within(table.hz, run.hz, kSymbolTolerance);
      const double ratio = run.length() / table.tone_seconds;
      if (symbol < 0 || ratio < kCallToneShortest || ratio > kCallToneLongest) {
        fits = false;
        break;
      }
      if (symbol == kSelcallRepeat) {
        if (digits.empty()) {
          fits = false;
          break;
        }
        digits += digits.back();
      } else if (symbol < 10) {
        digits += selcall_symbol_char(symbol);
      } else {
        fits = false;  // letters are not dialled
        break;
      }
      score += std::fabs(std::log(ratio));
      spread = std::max(spread, std::fabs(run.hz / table.hz[size_t(symbol)] - 1));
    }
    if (!fits || !(score < best_score)) continue;
    best_score = score;
    ShortToneHeard heard;
    heard.kind = ToneKind::selcall;
    heard.start = tones.front().start;
    heard.end = tones.back().end;
    heard.count = int(tones.size());
    heard.standard = std::string(table.name);
    heard.digits = digits;
    heard.spread = spread;
    best = heard;
  }
  return best;
}

class PageFinder {
 public:
  PageFinder(std::vector<Run> runs, const std::vector<float>& hop_energy)
      : runs_(std::move(runs)), used_(runs_.size(), false), hop_energy_(hop_energy) {}

  std::vector<ShortToneHeard> find() {
    dtmf();
    calls();
    hilow();
    pulsed();
    std::sort(found_.begin(), found_.end(),
              [](const auto& a, const auto& b) { return a.start < b.start; });
    return found_;
  }

 private:
  bool tone(size_t r) const { return !used_[r] && runs_[r].key < 0 && runs_[r].steady; }

  void dtmf() {
    for (size_t r = 0; r < runs_.size();) {
      auto key = [&](size_t i) {
        return runs_[i].key >= 0 && runs_[i].windows() >= kMinKeyWindows;
      };
      if (!key(r)) {
        ++r;
        continue;
      }
      std::vector<size_t> keys = {r};
      size_t next = r + 1;
      for (; next < runs_.size(); ++next) {
        if (runs_[next].start - runs_[keys.back()].end > kKeyPause) break;
        if (key(next)) keys.push_back(next);
      }
      if (keys.size() >= kMinDtmfKeys) {
        ShortToneHeard heard;
        heard.kind = ToneKind::dtmf;
        heard.start = runs_[keys.front()].start;
        heard.end = runs_[keys.back()].end;
        heard.count = int(keys.size());
        for (size_t k : keys) {
          heard.digits += kDtmfKeys[size_t(runs_[k].key)];
          used_[k] = true;
        }
        found_.push_back(heard);
      }
      r = next;
    }
  }

  void calls() {
    for (size_t r = 0; r < runs_.size();) {
      auto short_tone = [&](size_t i) { return tone(i) && runs_[i].length() <= kLongestCallTone; };
      if (!short_tone(r)) {
        ++r;
        continue;
      }
      size_t end = r + 1;
      while (end < runs_.size() && short_tone(end) && adjacent(runs_[end - 1], runs_[end]) &&
             !within_tolerance(runs_[end - 1].hz, runs_[end].hz, kDifferentTone))
        ++end;
      // Two tones alternating for long are a warble, whatever their lengths.
      if (alternating(r, end)) {
        r = end;
        continue;
      }
      // The longest stretch of the tones that makes a call: the tones
      // before or after a call (speech right after it, say) may not.
      bool found = false;
      for (size_t tones = std::min(end - r, kMaxCallTones); tones >= kMinCallTones && !found;
           --tones) {
        for (size_t first = r; first + tones <= end; ++first) {
          const auto call = as_call(std::span(runs_).subspan(first, tones));
          if (!call) continue;
          for (size_t i = first; i < first + tones; ++i) used_[i] = true;
          found_.push_back(*call);
          // The tones after the call may hold another.
          end = first + tones;
          found = true;
          break;
        }
      }
      r = found ? end : r + 1;
    }
  }

  // Whether runs [first, end) are two tones alternating, kMinHilowSeconds
  // long at least.
  bool alternating(size_t first, size_t end) const {
    if (end - first < kMinHilowTones || runs_[end - 1].end - runs_[first].start < kMinHilowSeconds)
      return false;
    for (size_t i = first + 2; i < end; ++i)
      if (!within_tolerance(runs_[i].hz, runs_[i - 2].hz, kRunTolerance)) return false;
    return true;
  }

  void hilow() {
    auto fits = [&](size_t i) {
      return tone(i) && runs_[i].length() >= kHilowToneShortest &&
             runs_[i].length() <= kHilowToneLongest;
    };
    for (size_t r = 0; r + 1 < runs_.size(); ++r) {
      if (!fits(r) || !fits(r + 1) || !adjacent(runs_[r], runs_[r + 1]) ||
          within_tolerance(runs_[r].hz, runs_[r + 1].hz, kDifferentTone))
        continue;
      size_t end = r + 2;
      while (end < runs_.size() && fits(end) && adjacent(runs_[end - 1], runs_[end]) &&
             within_tolerance(runs_[end].hz, runs_[end - 2].hz, kRunTolerance))
        ++end;
      const double total = runs_[end - 1].end - runs_[r].start;
      if (end - r < kMinHilowTones || total < kMinHilowSeconds) continue;
      std::vector<double> a, b, lengths;
      for (size_t i = r; i < end; ++i) {
        ((i - r) % 2 == 0 ? a : b).push_back(runs_[i].hz);
        // The first and last tone may be cut short.
        if ((i > r && i + 1 < end) || end - r <= 2) lengths.push_back(runs_[i].length());
        used_[i] = true;
      }
      ShortToneHeard heard;
      heard.kind = ToneKind::hilow;
      heard.start = runs_[r].start;
      heard.end = runs_[end - 1].end;
      const double ha = median(a), hb = median(b);
      heard.hz = std::max(ha, hb);
      heard.low_hz = std::min(ha, hb);
      heard.period = median(lengths);
      heard.count = int(end - r);
      for (size_t i = r; i < end; ++i)
        heard.spread = std::max(heard.spread, std::fabs(runs_[i].hz / ((i - r) % 2 ? hb : ha) - 1));
      found_.push_back(heard);
      r = end - 1;
    }
  }

  double mean_energy(double from, double to) const {
    const auto first = size_t(std::max(0.0, from * kSampleRate / double(kShortHop)));
    const auto last = std::min(hop_energy_.size(), size_t(to * kSampleRate / double(kShortHop)));
    double sum = 0;
    size_t n = 0;
    for (size_t i = first; i < last; ++i, ++n) sum += hop_energy_[i];
    return n ? sum / double(n) : 0;
  }

  void pulsed() {
    auto fits = [&](size_t i) {
      return tone(i) && runs_[i].length() >= kPulseShortest && runs_[i].length() <= kPulseLongest;
    };
    for (size_t r = 0; r < runs_.size(); ++r) {
      if (!fits(r)) continue;
      std::vector<size_t> pulses = {r};
      double on_energy = 0, off_energy = 0;
      for (size_t next = r + 1; next < runs_.size() && fits(next); ++next) {
        const Run& prev = runs_[pulses.back()];
        const Run& run = runs_[next];
        const double off = run.start - prev.end;
        const double first_on = runs_[r].length();
        const double first_off = pulses.size() > 1 ? runs_[pulses[1]].start - runs_[r].end : off;
        auto within = [](double x, double ref) {
          return x <= kPulseSpread * ref && ref <= kPulseSpread * x;
        };
        if (!within_tolerance(run.hz, runs_[r].hz, kRunTolerance) || off < kPulseShortest ||
            off > kPauseLongest || !within(run.length(), first_on) || !within(off, first_off))
          break;
        // The middle of the pause, against the middle of the pulse before it.
        const double quarter_off = off / 4, quarter_on = prev.length() / 4;
        const double pause = mean_energy(prev.end + quarter_off, run.start - quarter_off);
        const double pulse = mean_energy(prev.start + quarter_on, prev.end - quarter_on);
        if (!(pause < kPauseQuieter * pulse)) break;
        on_energy += pulse;
        off_energy += pause;
        pulses.push_back(next);
      }
      if (int(pulses.size()) < kMinPulses) continue;
      ShortToneHeard heard;
      heard.kind = ToneKind::pulsed;
      heard.start = runs_[r].start;
      heard.end = runs_[pulses.back()].end;
      std::vector<double> hz, on, off;
      for (size_t k = 0; k < pulses.size(); ++k) {
        const Run& run = runs_[pulses[k]];
        hz.push_back(run.hz);
        on.push_back(run.length());
        if (k > 0) off.push_back(run.start - runs_[pulses[k - 1]].end);
        used_[pulses[k]] = true;
      }
      heard.hz = median(hz);
      heard.on = median(on);
      heard.off = median(off);
      heard.count = int(pulses.size());
      for (double h : hz) heard.spread = std::max(heard.spread, std::fabs(h / heard.hz - 1));
      found_.push_back(heard);
      r = pulses.back();
    }
  }

  std::vector<Run> runs_;
  std::vector<bool> used_;
  const std::vector<float>& hop_energy_;
  std::vector<ShortToneHeard> found_;
};

// A tone tolerance that takes the spread of the heard frequencies with a margin.
std::string tolerance_for(double spread) {
  const double tolerance = std::clamp(std::max(0.02, spread + 0.01), 0.01, 0.05);
  return fixed_text(std::ceil(tolerance * 1000 - 1e-9) / 1000, 3);
}

// `seconds` rounded down to hundredths, and at least one hundredth.
std::string shorter(double seconds, double factor) {
  return fixed_text(std::max(0.01, std::floor(seconds * factor * 100 + 1e-9) / 100), 2);
}

}  // namespace

ShortToneScanner::ShortToneScanner(double tone_offset) : tone_offset_(tone_offset) {
  std::vector<double> hz;
  for (double f = kGridLowHz; f <= kGridHighHz; f += kGridStepHz) hz.push_back(f);
  hz.insert(hz.end(), kDtmfRows.begin(), kDtmfRows.end());
  hz.insert(hz.end(), kDtmfColumns.begin(), kDtmfColumns.end());
  bank_.set_frequencies(std::move(hz));
}

void ShortToneScanner::feed(std::span<const int16_t> block) {
  hop_pending_.insert(hop_pending_.end(), block.begin(), block.end());
  size_t at = 0;
  for (; at + kShortHop <= hop_pending_.size(); at += kShortHop) {
    double sum = 0;
    for (size_t i = at; i < at + kShortHop; ++i) sum += double(hop_pending_[i]) * hop_pending_[i];
    hop_energy_.push_back(float(sum / kShortHop));
  }
  hop_pending_.erase(hop_pending_.begin(), hop_pending_.begin() + long(at));
  bank_.feed(block, tone_offset_, [&](const ShortToneWindow& w) {
    Window out{std::numeric_limits<float>::quiet_NaN(), -1};
    const int row = nearest_within(kDtmfRows, w.row_hz, kDtmfTolerance);
    const int column = nearest_within(kDtmfColumns, w.column_hz, kDtmfTolerance);
    if (row >= 0 && column >= 0)
      out.key = int8_t(row * 4 + column);
    else if (!std::isnan(w.tone_hz))
      out.tone_hz = float(w.tone_hz);
    windows_.push_back(out);
  });
}

std::vector<ShortToneHeard> ShortToneScanner::finish() const {
  return PageFinder(cut_runs(windows_), hop_energy_).find();
}

std::vector<std::pair<std::string, std::string>> short_tone_keys(const ShortToneHeard& heard) {
  std::vector<std::pair<std::string, std::string>> keys;
  keys.emplace_back("type", std::string(tone_kind_name(heard.kind)));
  switch (heard.kind) {
    case ToneKind::hilow: {
      keys.emplace_back("Hitone", fixed_text(heard.hz, 1));
      keys.emplace_back("Lowtone", fixed_text(heard.low_hz, 1));
      // The detector counts the warble from its second tone on.
      const double seconds = std::max(2 * heard.period, 0.8 * heard.length());
      keys.emplace_back("hilow_seconds", shorter(seconds, 1));
      keys.emplace_back("hilow_period", fixed_text(heard.period, 2));
      break;
    }
    case ToneKind::pulsed:
      keys.emplace_back("Pulsetone", fixed_text(heard.hz, 1));
      keys.emplace_back("pulse_on", fixed_text(heard.on, 2));
      keys.emplace_back("pulse_off", fixed_text(heard.off, 2));
      keys.emplace_back("pulse_count",
                        std::to_string(heard.count > kMinPulses ? heard.count - 1 : heard.count));
      break;
    case ToneKind::selcall:
      keys.emplace_back("selcall_standard", heard.standard);
      keys.emplace_back("selcall", heard.digits);
      break;
    case ToneKind::dtmf:
      keys.emplace_back("dtmf", heard.digits);
      break;
    case ToneKind::two_tone:
    case ToneKind::long_tone:
      break;
  }
  keys.emplace_back("tone_tolerance", tolerance_for(heard.spread));
  return keys;
}

bool same_short_tone_page(const ShortToneHeard& a, const ShortToneHeard& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ToneKind::hilow:
      return within_tolerance(a.hz, b.hz, 0.01) && within_tolerance(a.low_hz, b.low_hz, 0.01) &&
             within_tolerance(a.period, b.period, 0.25);
    case ToneKind::pulsed:
      return within_tolerance(a.hz, b.hz, 0.01) && within_tolerance(a.on, b.on, 0.25) &&
             within_tolerance(a.off, b.off, 0.25);
    case ToneKind::selcall:
      return a.standard == b.standard && a.digits == b.digits;
    case ToneKind::dtmf:
      return a.digits == b.digits;
    case ToneKind::two_tone:
    case ToneKind::long_tone:
      break;
  }
  return false;
}

std::vector<std::vector<double>> short_tone_matches(const std::filesystem::path& file,
                                                    const Config& config,
                                                    const std::vector<ToneSet>& sets) {
  std::vector<std::vector<double>> matches(sets.size());
  if (sets.empty()) return matches;
  const auto tables = ToneTables::build(sets);
  ToneRegistry registry;
  registry.publish(tables);
  const SettingsStore settings(config);
  BlockClock clock;
  std::atomic<double> freq{0};
  ShortToneDetector detector({settings, registry, clock, freq}, {.print_found_lines = false});
  detector.on_match = [&](const std::string& name) {
    if (const auto index = tables->index_of(name)) matches[*index].push_back(clock.now());
  };
  for_each_file_block(file, config.audio_channel,
                      [&](size_t index, std::span<const int16_t> block) {
                        clock.set_block(index);
                        detector.analyse(block);
                      });
  return matches;
}

}  // namespace halvik
