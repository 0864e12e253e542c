#include "detect/tone_discovery.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <span>

#include "audio/audio_format.h"
#include "audio/file_blocks.h"
#include "base/text_form.h"
#include "detect/tone_detector.h"
#include "detect/tone_loader.h"
#include "detect/tone_set.h"

namespace halvik {

namespace {

// The true spacing of the transform's bins in Hz.
constexpr double kBinHz = double(kSampleRate) / double(kBlockSamples);
// A block belongs to the tone being heard when its refined peak lies within
// this many bins of the tone's frequency so far. A steady tone stays within a
// few hundredths of a bin, even under strong noise; speech wanders by bins.
constexpr double kSteadyBins = 0.3;
// A tone holds at least this many blocks.
constexpr size_t kMinToneBlocks = 2;
// Part of the band's energy that a block's peak (±3 bins) must hold to count
// as a tone rather than speech or noise.
constexpr double kMinPeakShare = 0.2;
// A tone's phase at its peak advances from one block to the next as its
// frequency says, within this many radians; speech, whose frequency moves
// within a block, seldom does.
constexpr double kMaxPhaseError = 0.6;
// The curvature of the logarithm of the power over the three bins at the
// peak: a block filled with a steady sine gives -3.4 to -4 with the Hamming
// window, a block that holds it only in part, or a sound whose frequency
// moves within the block, a flatter peak.
constexpr double kSteadyCurveHigh = -3.1;
constexpr double kSteadyCurveLow = -4.4;
// Two findings within this ratio of each other are the same page.
constexpr double kSameTone = 0.01;
// The tolerance a discovered tone set gets when nothing near it calls for
// less, and the margin kept above the spread of the station's estimates.
constexpr double kPreferredTolerance = 0.03;
constexpr double kToleranceMargin = 0.005;
// Tone edges are found to a fraction of this many samples.
constexpr size_t kEdgeStep = 256;
// Blocks kept around a tone's edges.
constexpr size_t kEdgeBlocks = 3;

double power(const std::complex<double>& c) {
  return c.real() * c.real() + c.imag() * c.imag();
}

// A block's peak, looked at closer than the estimate does.
struct Peak {
  double bins = 0;   // position in bins, between bins
  double curve = 0;  // curvature of the log power over the three bins
  bool full_sine() const { return curve <= kSteadyCurveHigh && curve >= kSteadyCurveLow; }
};

// The peak's position between bins: the vertex of the parabola through the
// logarithms of the powers of bin k and its neighbours, which fits the main
// lobe of a Hamming-windowed sine closely.
Peak refined_peak(std::span<const std::complex<double>> bins, int k) {
  const double l = power(bins[k - 1]), c = power(bins[k]), r = power(bins[k + 1]);
  if (!(l > 0 && c > 0 && r > 0)) return {double(k), 0};
  const double ll = std::log(l), lc = std::log(c), lr = std::log(r);
  const double curve = ll - 2 * lc + lr;
  if (!(curve < 0)) return {double(k), curve};
  const double offset = std::clamp(0.5 * (ll - lr) / curve, -0.5, 0.5);
  // The Hamming lobe is not quite a parabola in the logarithm: the vertex
  // lies up to 0.016 bins too far from bin k, most at a quarter bin. Taking
  // that off leaves a few thousandths of a bin.
  return {k + offset - 0.016 * std::sin(2 * std::numbers::pi * offset), curve};
}

// The share of the band's energy within 3 bins of the peak.
double peak_share(std::span<const std::complex<double>> bins, int k) {
  double total = 0, peak = 0;
  for (int i = 46; i <= 650; ++i) {
    const double p = power(bins[i]);
    total += p;
    if (i >= k - 3 && i <= k + 3) peak += p;
  }
  return total > 0 ? peak / total : 0;
}

// The magnitude of `samples` at `hz` (Goertzel).
double magnitude_at(std::span<const int16_t> samples, double hz) {
  const double coeff = 2 * std::cos(2 * std::numbers::pi * hz / kSampleRate);
  double s1 = 0, s2 = 0;
  for (int16_t x : samples) {
    const double s = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2));
}

// Where a tone of `hz` starts (`rising`) or ends within `window`, in samples
// from the window's start. The tone is known to fill the window's last block
// (start) or first block (end). Each step of kEdgeStep samples is measured at
// the tone's frequency; the steps the tone fills measure about the same, a
// step it fills partly measures in proportion to the part.
double tone_edge(std::span<const int16_t> window, double hz, bool rising) {
  const size_t steps = window.size() / kEdgeStep;
  const size_t per_block = kBlockSamples / kEdgeStep;
  std::vector<double> m(steps);
  for (size_t i = 0; i < steps; ++i)
    m[i] = magnitude_at(window.subspan(i * kEdgeStep, kEdgeStep), hz);
  const size_t anchor_first = rising ? steps - per_block : 0;
  const auto strongest =
      std::max_element(m.begin() + long(anchor_first), m.begin() + long(anchor_first + per_block));
  const double full = *strongest;
  if (!(full > 0)) return rising ? double(window.size() - kBlockSamples) : double(kBlockSamples);
  auto share = [&](size_t i) { return std::min(1.0, m[i] / full); };
  // From the strongest step outwards, over the steps the tone fills at least half.
  size_t j = size_t(strongest - m.begin());
  if (rising) {
    while (j > 0 && m[j - 1] >= 0.5 * full) --j;
    const double covered = share(j) + (j > 0 ? share(j - 1) : 0);
    return std::max(0.0, double((j + 1) * kEdgeStep) - covered * double(kEdgeStep));
  }
  while (j + 1 < steps && m[j + 1] >= 0.5 * full) ++j;
  const double covered = share(j) + (j + 1 < steps ? share(j + 1) : 0);
  return std::min(double(window.size()), double(j * kEdgeStep) + covered * double(kEdgeStep));
}

// One run of blocks of a steady frequency. At namespace scope: a nested
// struct with member initialisers is not complete for clang inside its class.
struct ToneRun {
  size_t first = 0, last = 0;
  size_t coherent_steps = 0;  // of the steps from one block of the run to the next
  size_t clean_steps = 0;
  double weight = 0, weighted_bins = 0;
  std::vector<int16_t> lead;  // the blocks up to and with `first`
  double bins() const { return weighted_bins / weight; }
};

// Cuts the blocks of a recording into tones: runs of loud blocks whose
// refined peaks stay together.
class ToneTracker {
 public:
  explicit ToneTracker(double scale) : scale_(scale) {
    for (auto& b : recent_) b.assign(kBlockSamples, 0);
  }

  // One block: its samples and, for a block that may be part of a tone, its
  // refined peak in bins, the peak's magnitude, whether its phase went on
  // from the block before as a steady tone's does, and whether both blocks
  // were moreover filled with a steady sine.
  void block(size_t index, std::span<const int16_t> samples, std::optional<double> peak,
             double weight, bool coherent, bool clean) {
    std::copy(samples.begin(), samples.end(), recent_[index % kEdgeBlocks].begin());
    blocks_ = index + 1;
    if (run_ && peak && std::fabs(*peak - run_->bins()) <= kSteadyBins) {
      if (coherent) ++run_->coherent_steps;
      if (clean) ++run_->clean_steps;
      run_->last = index;
      run_->weight += weight;
      run_->weighted_bins += weight * *peak;
      return;
    }
    close();
    if (!peak) return;
    run_.emplace();
    run_->first = run_->last = index;
    run_->weight = weight;
    run_->weighted_bins = weight * *peak;
    run_->lead = window_ending(index);
  }

  // The end of the recording.
  std::vector<HeardTone> finish() {
    close();
    return std::move(tones_);
  }

 private:
  // The kEdgeBlocks blocks ending with block `last`; blocks not read (yet) are silent.
  std::vector<int16_t> window_ending(size_t last) const {
    std::vector<int16_t> w(kEdgeBlocks * kBlockSamples, 0);
    for (size_t i = 0; i < kEdgeBlocks; ++i) {
      const long long m = (long long)last - (long long)kEdgeBlocks + 1 + (long long)i;
      // The ring holds the last kEdgeBlocks blocks read.
      if (m < 0 || m >= (long long)blocks_ || m + (long long)kEdgeBlocks < (long long)blocks_)
        continue;
      const auto& b = recent_[size_t(m) % kEdgeBlocks];
      std::copy(b.begin(), b.end(), w.begin() + long(i * kBlockSamples));
    }
    return w;
  }

  void close() {
    if (!run_) return;
    ToneRun run = std::move(*run_);
    run_.reset();
    if (run.last - run.first + 1 < kMinToneBlocks) return;
    // A tone goes on steadily from block to block; its first and last steps
    // may not, as the blocks at its edges hold it only in part.
    const size_t steps = run.last - run.first;
    if (run.clean_steps == 0 || run.coherent_steps + 2 < steps) return;
    const double bins = run.bins();
    const double hz = bins * kBinHz;
    HeardTone tone;
    tone.hz = hz * scale_;
    tone.first_block = run.first;
    tone.last_block = run.last;
    // The lead window ends with block `first`; the tail window starts with
    // block `last - 1`, the last that surely holds the tone from its start.
    const double lead_start = (double(run.first + 1) - double(kEdgeBlocks)) * kBlockSamples;
    tone.start = std::max(0.0, lead_start + tone_edge(run.lead, hz, true)) / kSampleRate;
    const std::vector<int16_t> tail = window_ending(run.last + 1);
    const double tail_start = double(run.last - 1) * kBlockSamples;
    tone.end = std::min(double(blocks_ * kBlockSamples), tail_start + tone_edge(tail, hz, false)) /
               kSampleRate;
    tones_.push_back(tone);
  }

  double scale_;
  std::array<std::vector<int16_t>, kEdgeBlocks> recent_;  // block i in slot i % kEdgeBlocks
  size_t blocks_ = 0;                                     // blocks read so far
  std::optional<ToneRun> run_;
  std::vector<HeardTone> tones_;
};

// --- Tone sets -------------------------------------------------------------

bool same_tone(double a, double b) {
  return std::fabs(1 - b / a) < kSameTone;
}

// The blocks of a finding, from its first tone's first block to its last tone's last.
std::pair<size_t, size_t> finding_blocks(const DiscoveryFinding& f) {
  return {f.tone.first_block,
          f.kind == DiscoveryFinding::Kind::page ? f.b.last_block : f.tone.last_block};
}

// Does the station's matching of `pattern` succeed at some block from `first` to `last`?
bool matches_within(const std::vector<double>& history, const Pattern& pattern, double tolerance,
                    size_t first, size_t last) {
  if (pattern.empty()) return false;
  for (size_t block = std::max(first, pattern.size() - 1); block <= last && block < history.size();
       ++block) {
    const std::span<const double> window(history.data() + block + 1 - pattern.size(),
                                         pattern.size());
    if (pattern_matches(window, pattern, tolerance)) return true;
  }
  return false;
}

// The largest |1 - estimate / hz| of the station's estimates over a tone's
// blocks, leaving out its edge blocks when it has inner ones.
double estimate_spread(const std::vector<double>& history, const HeardTone& t, double hz) {
  size_t first = t.first_block, last = t.last_block;
  if (last - first >= 2) ++first, --last;
  double spread = 0;
  for (size_t i = first; i <= last && i < history.size(); ++i)
    spread = std::max(spread, std::fabs(1 - history[i] / hz));
  return spread;
}

// Pattern entries for a tone heard `blocks` blocks long and `seconds` long:
// one block fewer than heard, for a page that lines up differently with the
// blocks, and never longer in seconds than heard.
int entries_for(size_t blocks, double seconds, int most) {
  const int by_blocks = int(blocks) - 1;
  const int by_seconds = int(std::floor(seconds / 0.2 + 1e-9));
  return std::clamp(std::min(by_blocks, by_seconds), 1, most);
}

// Pattern entries of a page.
struct Entries {
  int a = 0, gap = 0, b = 0;  // a long tone: `a` alone
};

// The share of a block that a tone must fill for the block's estimate to be
// that tone, as far as the choice of lengths counts on it. A block at the
// edge of a tone often shows the tone with less, against silence; between
// two tones the larger part wins.
constexpr double kCountedShare = 0.6;

// The longest runs (at most as long in seconds as heard) for which the
// station's matching finds a page of tones `a` and `b` seconds long, `gap`
// seconds apart, wherever the blocks fall on it. A block counts as a tone's
// when the tone fills kCountedShare of it; a run of n entries then needs a
// place where its n blocks, and the gap entries between the runs, fit.
// Over all the places the blocks can fall, the window of blocks that ends the
// match must be at least a block long, so that a block always ends in it.
std::optional<Entries> entries_for_any_alignment(double a, double gap, double b, bool long_tone) {
  const double block = kBlockSeconds, slack = (1 - kCountedShare) * block;
  const double needed = 1.05 * block;
  const int most_a = std::min(long_tone ? 40 : 20, int(std::floor(a / 0.2 + 1e-9)));
  if (long_tone) {
    for (int n = most_a; n >= 1; --n)
      if (a + 2 * slack - n * block >= needed) return Entries{n, 0, 0};
    return std::nullopt;
  }
  const int most_b = std::min(20, int(std::floor(b / 0.2 + 1e-9)));
  std::optional<Entries> best;
  double best_window = 0;
  for (int na = most_a; na >= 1; --na)
    for (int nb = most_b; nb >= 1; --nb)
      for (int ng = 0; na + ng + nb <= int(kHistoryLength); ++ng) {
        // Spare room in each tone, and how far the gap entries reach past the gap.
        const double spare_a = a - na * block, spare_b = b - nb * block;
        const double over = ng * block - gap;
        const double window =
            std::min(spare_b + slack, slack + over) - std::max(-slack, over - spare_a - slack);
        if (window < needed) continue;
        const bool longer = !best || na + nb > best->a + best->b;
        if (longer || (na + nb == best->a + best->b && window > best_window)) {
          best = Entries{na, ng, nb};
          best_window = window;
        }
      }
  return best;
}

struct Group {
  bool long_tone = false;
  double a = 0, b = 0;  // length-weighted means
  double a_weight = 0, b_weight = 0;
  std::vector<size_t> findings;
};

class ToneSetMaker {
 public:
  ToneSetMaker(const std::vector<DiscoveryFinding>& findings, const std::vector<double>& history,
               const std::vector<Group>& groups)
      : findings_(findings), history_(history), groups_(groups) {}

  DiscoveredToneSet make(size_t g, const std::string& name, int number) const {
    const Group& group = groups_[g];
    const double a = std::round(group.a * 10) / 10, b = std::round(group.b * 10) / 10;
    std::string description =
        group.long_tone
            ? "Unknown long tone " + std::to_string(number) + " (" + fixed_text(a, 1) + " Hz)"
            : "Unknown page " + std::to_string(number) + " (" + fixed_text(a, 1) + "/" +
                  fixed_text(b, 1) + " Hz)";

    size_t a_blocks = SIZE_MAX, b_blocks = SIZE_MAX;
    double a_seconds = 1e9, b_seconds = 1e9, spread = 0;
    size_t gap_blocks = 0;
    for (size_t i : group.findings) {
      const DiscoveryFinding& f = findings_[i];
      a_blocks = std::min(a_blocks, f.tone.blocks());
      a_seconds = std::min(a_seconds, f.tone.length());
      spread = std::max(spread, estimate_spread(history_, f.tone, a));
      if (group.long_tone) continue;
      b_blocks = std::min(b_blocks, f.b.blocks());
      b_seconds = std::min(b_seconds, f.b.length());
      spread = std::max(spread, estimate_spread(history_, f.b, b));
      gap_blocks = std::max(gap_blocks, f.b.first_block - f.tone.last_block - 1);
    }
    const double separation = separation_from_others(g);
    double tolerance = std::min(kPreferredTolerance, separation / 2);
    tolerance = std::clamp(std::max(tolerance, spread + kToleranceMargin), 0.01, 0.1);
    tolerance = std::ceil(tolerance * 1000 - 1e-9) / 1000;

    // Candidates, best first: lengths that hold wherever the blocks fall,
    // then lengths from the blocks as they fell in this recording with gaps
    // a block off and shorter tones, each at the planned tolerance and then
    // a wider one, for pages whose blocks the estimate splits less cleanly.
    double a_shortest = 1e9, b_shortest = 1e9, gap_longest = 0;
    for (size_t i : group.findings) {
      const DiscoveryFinding& f = findings_[i];
      a_shortest = std::min(a_shortest, f.tone.length());
      if (group.long_tone) continue;
      b_shortest = std::min(b_shortest, f.b.length());
      gap_longest = std::max(gap_longest, f.gap());
    }
    std::vector<Entries> candidates;
    if (const auto any =
            entries_for_any_alignment(a_shortest, gap_longest, b_shortest, group.long_tone))
      candidates.push_back(*any);
    const int a_entries = entries_for(a_blocks, a_seconds, group.long_tone ? 40 : 20);
    const int b_entries = group.long_tone ? 0 : entries_for(b_blocks, b_seconds, 20);
    std::vector<int> gaps = {int(gap_blocks)};
    if (!group.long_tone) {
      gaps.push_back(int(gap_blocks) + 1);
      if (gap_blocks > 0) gaps.push_back(int(gap_blocks) - 1);
      gaps.push_back(int(gap_blocks) + 2);
    }
    for (int gap : gaps)
      for (int shorter : {0, 1, 2}) {
        int ae = std::max(1, a_entries - shorter), be = std::max(1, b_entries - shorter);
        while (!group.long_tone && ae + gap + be > int(kHistoryLength)) {
          if (ae >= be)
            --ae;
          else
            --be;
        }
        if (ae >= 1 && (group.long_tone || be >= 1)) candidates.push_back({ae, gap, be});
      }
    std::optional<DiscoveredToneSet> own_only, first;
    for (double widen : {0.0, 0.005, 0.01, 0.02}) {
      const double tol = std::min(0.1, tolerance + widen);
      for (const Entries& e : candidates) {
        const int ae = e.a, gap = e.gap, be = e.b;
        DiscoveredToneSet set;
        set.name = name;
        set.findings = group.findings;
        set.keys.emplace_back("Description", description);
        if (group.long_tone) {
          set.keys.emplace_back("Longtone", fixed_text(a, 1));
          set.keys.emplace_back("Longtonelength", fixed_text(ae * 0.2, 1));
        } else {
          set.keys.emplace_back("Atone", fixed_text(a, 1));
          set.keys.emplace_back("Atonelength", fixed_text(ae * 0.2, 1));
          set.keys.emplace_back("gaplength", fixed_text(gap * 0.2, 1));
          set.keys.emplace_back("Btone", fixed_text(b, 1));
          set.keys.emplace_back("Btonelength", fixed_text(be * 0.2, 1));
        }
        set.keys.emplace_back("tone_tolerance", fixed_text(tol, 3));
        const auto [own, others] = check(set, g);
        if (own && others) {
          set.verified = true;
          return set;
        }
        if (own && !own_only) own_only = set;
        if (!first) first = set;
      }
    }
    // No candidate keeps this page apart from another (a long tone as long as
    // another page's tone of the same frequency, say): recognising it twice
    // is better than missing it.
    if (own_only) return *own_only;
    return *first;
  }

 private:
  // How far, as a ratio, the nearest other page lies from group `g`: the
  // larger of the A and B ratios for two pages, the tone's ratio to a long
  // tone or to a tone of a page long enough to hold it.
  double separation_from_others(size_t g) const {
    const Group& me = groups_[g];
    double nearest = std::numeric_limits<double>::infinity();
    for (size_t o = 0; o < groups_.size(); ++o) {
      if (o == g) continue;
      const Group& other = groups_[o];
      if (!me.long_tone && !other.long_tone) {
        nearest = std::min(nearest,
                           std::max(std::fabs(1 - other.a / me.a), std::fabs(1 - other.b / me.b)));
      } else if (me.long_tone) {
        nearest = std::min(nearest, std::fabs(1 - other.a / me.a));
        if (!other.long_tone) nearest = std::min(nearest, std::fabs(1 - other.b / me.a));
      }
    }
    return nearest;
  }

  // Whether the set, loaded as the station loads it, matches at each of its
  // findings, and at no finding of another set.
  std::pair<bool, bool> check(const DiscoveredToneSet& set, size_t g) const {
    SettingsFile file;
    file.add_section(set.name);
    for (const auto& [key, value] : set.keys) file.set(set.name, key, value);
    const ToneSet tone_set = read_tone_set(file, set.name);
    Pattern pattern;
    try {
      pattern = full_pattern(tone_set);
    } catch (const PatternError&) {
      return {false, false};
    }
    for (size_t i : set.findings) {
      const auto [first, last] = finding_blocks(findings_[i]);
      if (!matches_within(history_, pattern, tone_set.tone_tolerance, first, last + 1))
        return {false, false};
    }
    const bool own = true;
    bool apart = true;
    // The pattern ends with its last tone, so only a page with a tone near
    // that one can match it: the others need no look (a recording can hold
    // hundreds of pages).
    const double last_tone = groups_[g].long_tone ? groups_[g].a : groups_[g].b;
    auto near = [&](double hz) { return std::fabs(1 - hz / last_tone) < 0.15; };
    for (size_t o = 0; o < groups_.size() && apart; ++o) {
      if (o == g || !(near(groups_[o].a) || (!groups_[o].long_tone && near(groups_[o].b))))
        continue;
      for (size_t i : groups_[o].findings) {
        const auto [first, last] = finding_blocks(findings_[i]);
        if (overlaps_own(g, first, last + 1)) continue;
        if (matches_within(history_, pattern, tone_set.tone_tolerance, first, last + 1)) {
          apart = false;
          break;
        }
      }
    }
    return {own, apart};
  }

  bool overlaps_own(size_t g, size_t first, size_t last) const {
    for (size_t i : groups_[g].findings) {
      const auto [f, l] = finding_blocks(findings_[i]);
      if (f <= last && first <= l + 1) return true;
    }
    return false;
  }

  const std::vector<DiscoveryFinding>& findings_;
  const std::vector<double>& history_;
  const std::vector<Group>& groups_;
};

// --- Short-tone pages ---------------------------------------------------------

// A block tone within this many seconds of a short-tone page is part of it.
constexpr double kShortToneMargin = 0.3;
// A short-tone set recognises its page by this many seconds after its end
// (a selective call is complete once the pause after it is long enough).
constexpr double kShortToneMatchAfter = 1.5;
// A page sent again within this many seconds is one page to the short-tone
// detector: it matches once (a DTMF sequence holds until a pause of two seconds).
constexpr double kShortToneRepeatSeconds = 2.0;

DiscoveryFinding::Kind finding_kind(ToneKind kind) {
  switch (kind) {
    case ToneKind::hilow:
      return DiscoveryFinding::Kind::hilow;
    case ToneKind::pulsed:
      return DiscoveryFinding::Kind::pulsed;
    case ToneKind::selcall:
      return DiscoveryFinding::Kind::selcall;
    case ToneKind::dtmf:
    case ToneKind::two_tone:
    case ToneKind::long_tone:
      break;
  }
  return DiscoveryFinding::Kind::dtmf;
}

// The tones the block pass heard that lie outside every short-tone page.
std::vector<HeardTone> outside(std::vector<HeardTone> tones,
                               const std::vector<ShortToneHeard>& pages) {
  std::erase_if(tones, [&](const HeardTone& t) {
    return std::any_of(pages.begin(), pages.end(), [&](const ShortToneHeard& p) {
      return t.start < p.end + kShortToneMargin && p.start - kShortToneMargin < t.end;
    });
  });
  return tones;
}

std::string short_tone_description(const ShortToneHeard& h, int number) {
  const std::string n = std::to_string(number);
  switch (h.kind) {
    case ToneKind::hilow:
      return "Unknown hi-low " + n + " (" + fixed_text(h.hz, 1) + "/" + fixed_text(h.low_hz, 1) +
             " Hz)";
    case ToneKind::pulsed:
      return "Unknown pulsed tone " + n + " (" + fixed_text(h.hz, 1) + " Hz)";
    case ToneKind::selcall:
      return "Unknown selcall " + n + " (" + h.standard + " " + h.digits + ")";
    case ToneKind::dtmf:
    case ToneKind::two_tone:
    case ToneKind::long_tone:
      break;
  }
  return "Unknown DTMF " + n + " (" + h.digits + ")";
}

// Adds the short-tone pages to `d` in time order, one tone set per distinct
// page, and checks the sets by running the short-tone detector over `file`.
void add_short_tones(Discovery& d, const std::vector<ShortToneHeard>& pages,
                     const std::filesystem::path& file, const Config& config) {
  if (pages.empty()) return;
  // Groups of the same page, in order of first hearing; the page that says
  // the least (fewest pulses, shortest warble) stands for its group.
  struct ShortGroup {
    ShortToneHeard page;
    std::vector<size_t> pages;
  };
  std::vector<ShortGroup> groups;
  for (size_t i = 0; i < pages.size(); ++i) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const ShortGroup& g) {
      return same_short_tone_page(g.page, pages[i]);
    });
    if (g == groups.end()) {
      groups.push_back({pages[i], {i}});
      continue;
    }
    g->pages.push_back(i);
    g->page.count = std::min(g->page.count, pages[i].count);
    g->page.spread = std::max(g->page.spread, pages[i].spread);
    if (pages[i].length() < g->page.length()) {
      g->page.start = pages[i].start;
      g->page.end = pages[i].end;
    }
  }

  // The findings, and the tone sets by group.
  const size_t first_finding = d.findings.size();
  for (const ShortToneHeard& p : pages) {
    DiscoveryFinding f;
    f.kind = finding_kind(p.kind);
    f.tone.hz = p.hz;
    f.tone.start = p.start;
    f.tone.end = p.end;
    f.heard = p;
    d.findings.push_back(f);
  }
  const size_t first_set = d.tone_sets.size();
  std::vector<ToneSet> sets;
  std::map<ToneKind, int> numbers;
  // Their sections are Tone sections numbered on from the two-tone pages', so
  // that the tone editor and every tool that knows Tone<n> and Longtone<n>
  // take the file; the `type` key says the kind.
  int section = static_cast<int>(
      std::count_if(d.tone_sets.begin(), d.tone_sets.end(),
                    [](const DiscoveredToneSet& t) { return t.name.rfind("Tone", 0) == 0; }));
  for (const ShortGroup& g : groups) {
    const int number = ++numbers[g.page.kind];
    DiscoveredToneSet set;
    set.name = "Tone" + std::to_string(++section);
    set.keys.emplace_back("Description", short_tone_description(g.page, number));
    for (auto& key : short_tone_keys(g.page)) set.keys.push_back(std::move(key));
    for (size_t i : g.pages) {
      set.findings.push_back(first_finding + i);
      d.findings[first_finding + i].tone_set = set.name;
    }
    SettingsFile one;
    one.add_section(set.name);
    for (const auto& [key, value] : set.keys) one.set(set.name, key, value);
    sets.push_back(read_tone_set(one, set.name));
    d.tone_sets.push_back(std::move(set));
  }

  // Each set is heard at each of its pages and at no page of another set.
  const auto matches = short_tone_matches(file, config, sets);
  auto matched_within = [&](size_t s, const ShortToneHeard& p) {
    return std::any_of(matches[s].begin(), matches[s].end(),
                       [&](double t) { return t >= p.start && t <= p.end + kShortToneMatchAfter; });
  };
  for (size_t s = 0; s < groups.size(); ++s) {
    bool verified = true;
    // A page sent again right after itself is one page to the detector,
    // which matches it once: the repeats count with the first.
    const std::vector<size_t>& own = groups[s].pages;
    for (size_t k = 0; k < own.size(); ++k) {
      ShortToneHeard sent = pages[own[k]];
      for (size_t before = k; before > 0 && pages[own[before]].start - pages[own[before - 1]].end <
                                                kShortToneRepeatSeconds;
           --before)
        sent.start = pages[own[before - 1]].start;
      verified = verified && matched_within(s, sent);
    }
    for (size_t o = 0; o < groups.size() && verified; ++o) {
      if (o == s) continue;
      for (size_t i : groups[o].pages) {
        const bool own_nearby =
            std::any_of(groups[s].pages.begin(), groups[s].pages.end(), [&](size_t k) {
              return pages[k].start < pages[i].end + kShortToneMatchAfter &&
                     pages[i].start < pages[k].end + kShortToneMatchAfter;
            });
        if (!own_nearby && matched_within(s, pages[i])) verified = false;
      }
    }
    d.tone_sets[first_set + s].verified = verified;
  }

  // Time order, the tone sets' finding indexes following.
  std::vector<size_t> order(d.findings.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return d.findings[a].tone.start < d.findings[b].tone.start;
  });
  std::vector<size_t> position(order.size());
  std::vector<DiscoveryFinding> sorted;
  for (size_t i = 0; i < order.size(); ++i) {
    position[order[i]] = i;
    sorted.push_back(std::move(d.findings[order[i]]));
  }
  d.findings = std::move(sorted);
  for (auto& set : d.tone_sets)
    for (size_t& i : set.findings) i = position[i];
}

}  // namespace

Discovery classify_tones(const std::vector<HeardTone>& tones, std::vector<double> history) {
  Discovery d;
  d.history = std::move(history);
  using Kind = DiscoveryFinding::Kind;
  for (size_t i = 0; i < tones.size(); ++i) {
    DiscoveryFinding f;
    f.tone = tones[i];
    if (i + 1 < tones.size() && tones[i + 1].start - tones[i].end <= kDiscoveryMaxGapSeconds &&
        !same_tone(tones[i].hz, tones[i + 1].hz)) {
      f.kind = Kind::page;
      f.b = tones[++i];
    } else if (tones[i].length() >= kDiscoveryLongToneSeconds) {
      f.kind = Kind::long_tone;
    } else {
      f.kind = Kind::single_tone;
    }
    d.findings.push_back(f);
  }

  // Repeats of a page are one group; groups in order of first hearing.
  std::vector<Group> groups;
  for (size_t i = 0; i < d.findings.size(); ++i) {
    const DiscoveryFinding& f = d.findings[i];
    if (f.kind == Kind::single_tone) continue;
    const bool long_tone = f.kind == Kind::long_tone;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.long_tone == long_tone && same_tone(g.a, f.tone.hz) &&
             (long_tone || same_tone(g.b, f.b.hz));
    });
    if (g == groups.end()) {
      g = groups.emplace(groups.end());
      g->long_tone = long_tone;
    }
    g->a = (g->a * g->a_weight + f.tone.hz * f.tone.length()) / (g->a_weight + f.tone.length());
    g->a_weight += f.tone.length();
    if (!long_tone) {
      g->b = (g->b * g->b_weight + f.b.hz * f.b.length()) / (g->b_weight + f.b.length());
      g->b_weight += f.b.length();
    }
    g->findings.push_back(i);
  }

  const ToneSetMaker maker(d.findings, d.history, groups);
  int pages = 0, long_tones = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    const int number = groups[g].long_tone ? ++long_tones : ++pages;
    const std::string name = (groups[g].long_tone ? "Longtone" : "Tone") + std::to_string(number);
    d.tone_sets.push_back(maker.make(g, name, number));
    for (size_t i : groups[g].findings) d.findings[i].tone_set = name;
  }
  return d;
}

Discovery discover_tones(const std::filesystem::path& file, const Config& config) {
  const double tone_offset = config.tone_offset;
  const double threshold = std::max(1.0, config.audio_threshold.as_double());
  FrequencyEstimator estimator;
  ToneTracker tracker(1 + tone_offset);
  ShortToneScanner short_tones(tone_offset);
  std::vector<double> history;
  // The peak of the block before, when it may have been part of a tone.
  struct Previous {
    size_t index = 0;
    int bin = 0;
    Peak peak;
    std::complex<double> value;
  };
  std::optional<Previous> previous;
  for_each_file_block(
      file, config.audio_channel, [&](size_t index, std::span<const int16_t> block) {
        short_tones.feed(block);
        const long long level = block_level(block);
        if (!(double(level) > threshold)) {
          history.push_back(kQuietMarker);
          tracker.block(index, block, std::nullopt, 0, false, false);
          previous.reset();
          return;
        }
        history.push_back(estimator.estimate(block, tone_offset));
        const int k = estimator.peak_bin();
        const auto bins = estimator.spectrum();
        if (k == 0 || peak_share(bins, k) < kMinPeakShare) {
          tracker.block(index, block, std::nullopt, 0, false, false);
          previous.reset();
          return;
        }
        const Peak peak = refined_peak(bins, k);
        // A steady sine of `peak` bins turns the phase of any bin near it by
        // 2π × peak over one block of as many samples as the transform has.
        bool coherent = false, clean = false;
        if (previous && previous->index + 1 == index && std::abs(previous->bin - k) <= 1) {
          const double turned = std::arg(bins[previous->bin] * std::conj(previous->value));
          const double expected =
              2 * std::numbers::pi * ((peak.bins + previous->peak.bins) / 2 - previous->bin);
          coherent =
              std::fabs(std::remainder(turned - expected, 2 * std::numbers::pi)) < kMaxPhaseError;
          clean = coherent && peak.full_sine() && previous->peak.full_sine();
        }
        previous = Previous{index, k, peak, bins[k]};
        tracker.block(index, block, peak.bins, std::sqrt(power(bins[k])), coherent, clean);
      });
  const std::vector<ShortToneHeard> short_pages = short_tones.finish();
  Discovery d = classify_tones(outside(tracker.finish(), short_pages), std::move(history));
  add_short_tones(d, short_pages, file, config);
  return d;
}

SettingsFile discovered_tones_file(const Discovery& discovery) {
  SettingsFile file;
  for (const auto& set : discovery.tone_sets) {
    file.add_section(set.name);
    for (const auto& [key, value] : set.keys) file.set(set.name, key, value);
  }
  return file;
}

}  // namespace halvik
