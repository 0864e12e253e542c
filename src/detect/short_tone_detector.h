#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "detect/tone_detector.h"
#include "detect/tone_set.h"
#include "detect/tone_tables.h"

namespace halvik {

// The short-tone analysis: one window of kShortWindow samples every kShortHop
// samples (about 23 ms every 10 ms at 11025 Hz).
inline constexpr size_t kShortWindow = 256;
inline constexpr size_t kShortHop = 110;
inline constexpr double kShortHopSeconds = double(kShortHop) / kSampleRate;

// What one window holds: the strongest single tone, and the strongest DTMF
// row and column pair, each only where it stands out (NaN Hz where it does
// not). Frequencies are measured (the phase advance over one hop), not the
// bank's nominal ones, and scaled by 1 + tone_offset.
struct ShortToneWindow {
  double tone_hz;  // NaN: no single tone stands out
  double row_hz;   // NaN: no DTMF pair stands out
  double column_hz;
  // Nothing stands out: no set hears a symbol in it.
  bool empty() const { return std::isnan(tone_hz) && std::isnan(row_hz); }
};

// The bank: the power and phase of each frequency in force over overlapping
// Hann windows, and what stands out in each window. One real transform of
// each window, zero-padded to kShortTransform samples, serves every
// frequency: which one a window holds is told by the bin nearest to each
// (bins 21.5 Hz apart), how strong it is by the stronger of that bin and its
// two neighbours, so that a tone 1 % off tune loses no more than one on
// the frequency (at most 0.35 dB). Frequencies within one bin of each other
// share its value. The frequencies change with the tone sets in force
// (set_frequencies). Owns its transform plan and buffers, made once;
// feeding allocates nothing once the buffers have grown.
class ShortToneBank {
 public:
  ShortToneBank();
  ~ShortToneBank();
  ShortToneBank(const ShortToneBank&) = delete;
  ShortToneBank& operator=(const ShortToneBank&) = delete;
  // The frequencies of the bank, in Hz (duplicates kept once).
  void set_frequencies(std::vector<double> hz);
  const std::vector<double>& frequencies() const { return hz_; }
  // Appends `samples` and calls `on_window` for every whole window they complete.
  void feed(std::span<const int16_t> samples, double tone_offset,
            const std::function<void(const ShortToneWindow&)>& on_window);

  // The window zero-padded twice. Four times (bins 10.8 Hz apart) heard
  // no more pages 1 % off tune than the neighbouring bins do, for a
  // transform twice the cost.
  static constexpr size_t kShortTransform = 2 * kShortWindow;

 private:
  struct Transform;
  std::unique_ptr<Transform> transform_;
  std::vector<double> hz_;
  std::vector<size_t> bin_;  // the bin nearest to each frequency
  // This window's share of its energy in each bin from first_bin_ to the
  // last the frequencies and their neighbours look at.
  size_t first_bin_ = 0;
  std::vector<double> bin_power_;
  std::vector<double> power_;  // this window's share of its energy, by frequency
  std::vector<double> peak_;   // the same in the bin or a neighbour, the stronger
  // The frequencies (indexes from, to) within kSameToneHz of each: they see
  // the same tone, the others are its rivals.
  std::vector<std::pair<size_t, size_t>> same_tone_;
  std::vector<int> dtmf_rows_, dtmf_columns_;  // bank indexes, -1 when missing
  // The last window's first hop, then samples of windows not yet whole;
  // converted once, where each sample is windowed two or three times.
  std::vector<double> pending_;
  size_t next_ = 0;              // where the next window starts in pending_ (0 or kShortHop)
  bool previous_valid_ = false;  // the transform holds the previous window's spectrum
  std::vector<double> hann_;
  double hann_squares_ = 0;  // the window's energy gain
  double tone_gain_ = 0;     // a pure tone's |X|^2 per unit of window energy

  // `samples` is the window; `before`, the previous one (nullptr when there
  // is none).
  ShortToneWindow analyse_window(const double* samples, const double* before, double tone_offset);
  // Windows `samples` into the transform's input; returns the window's energy.
  double window(const double* samples);
  double measured_hz(size_t index, double tone_offset) const;
};

// The short-tone detector: hears the tone sets of the kinds the block
// detector does not (hi-low, pulsed, five-tone selective call, DTMF). It is
// fed the same blocks as ToneDetector, in order, and runs on one thread.
class ShortToneDetector {
 public:
  struct Options {
    // The line "<Description> Tone Set Found" for each match.
    bool print_found_lines = true;
    // Takes a matched tone set out of detection at once, before on_match.
    bool take_out_on_match = false;
  };

  explicit ShortToneDetector(DetectorContext context) : ShortToneDetector(context, Options{}) {}
  ShortToneDetector(DetectorContext context, Options options);
  ~ShortToneDetector();
  ShortToneDetector(const ShortToneDetector&) = delete;
  ShortToneDetector& operator=(const ShortToneDetector&) = delete;

  // One block of kBlockSamples samples (std::invalid_argument otherwise), the
  // blocks in order without a gap.
  void analyse(std::span<const int16_t> block);

  // Called for each match, after the found line (and after the set was
  // taken out of detection).
  std::function<void(const std::string& toneset)> on_match;

  // The frequencies the bank measures now (for tests and the log).
  const std::vector<double>& frequencies() const { return bank_.frequencies(); }

  // The state of one tone set's decoder; see the .cpp.
  class Decoder;

 private:
  DetectorContext context_;
  Options options_;
  ShortToneBank bank_;
  std::shared_ptr<const ToneTables> tables_;  // the unit the decoders follow
  std::vector<std::unique_ptr<Decoder>> decoders_;

  void follow(std::shared_ptr<const ToneTables> tables);
};

}  // namespace halvik
