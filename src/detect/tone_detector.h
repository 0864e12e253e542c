#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_format.h"
#include "base/clock.h"
#include "base/config.h"
#include "detect/tone_set.h"
#include "detect/tone_tables.h"

namespace halvik {

// What the detector uses of the station: the settings it reads (tone_offset,
// audio_threshold), the tone tables in force, the clock for its block lines,
// and where it leaves the latest estimate for the GUI.
struct DetectorContext {
  DetectorContext(const SettingsStore& settings_, const ToneRegistry& tones_, Clock& clock_,
                  std::atomic<double>& freq_)
      : settings(settings_), tones(tones_), clock(clock_), freq(freq_) {}

  const SettingsStore& settings;
  const ToneRegistry& tones;
  Clock& clock;
  std::atomic<double>& freq;
  // A receiver's own settings in place of config.cfg's, where it has them.
  std::optional<double> tone_offset;
  std::optional<double> audio_threshold;
  // The tone sets listened for; empty for every one.
  std::vector<std::string> tone_sets;

  double tone_offset_now() const {
    return tone_offset ? *tone_offset : settings.get()->tone_offset;
  }
  double audio_threshold_now() const {
    return audio_threshold ? *audio_threshold : settings.get()->audio_threshold.as_double();
  }
  bool listens_for(std::string_view toneset) const {
    return tone_sets.empty() ||
           std::find(tone_sets.begin(), tone_sets.end(), toneset) != tone_sets.end();
  }
};

// The history entry of a block that was not loud.
inline constexpr double kQuietMarker = -99999;

// The bin of the largest magnitude among bins 46 to 650 of a transform; the
// lowest of equal largest ones; 0 when all of them are 0.
int band_peak(std::span<const std::complex<double>> bins);

// FFTW's planner is not thread-safe; only executing a plan is. Every FFTW
// plan of the station is made and destroyed holding this lock.
std::mutex& fftw_planner_mutex();

// The per-block frequency estimate alone: window, transform, peak in bins 46
// to 650, scaled by 1 + `tone_offset`. Owns its transform plan and buffers,
// made once; estimating allocates nothing.
class FrequencyEstimator {
 public:
  FrequencyEstimator();
  ~FrequencyEstimator();
  FrequencyEstimator(const FrequencyEstimator&) = delete;
  FrequencyEstimator& operator=(const FrequencyEstimator&) = delete;

  // `block` must hold exactly kBlockSamples samples (std::invalid_argument otherwise).
  double estimate(std::span<const int16_t> block, double tone_offset);
  // The bin of the largest magnitude in the band found by the last estimate.
  int peak_bin() const { return peak_bin_; }
  // The kBlockSamples / 2 + 1 bins of the last estimate's transform, for
  // analyses that look closer at the peak than the estimate does.
  std::span<const std::complex<double>> spectrum() const;

 private:
  struct Buffers;
  std::unique_ptr<Buffers> b_;
  int peak_bin_ = 0;
};

// The frequency history: the last 40 block entries, oldest first.
class FrequencyHistory {
 public:
  FrequencyHistory() { entries_.fill(0); }
  void append(double entry);
  // The newest `n` entries (n at most 40), oldest first.
  std::span<const double> newest(size_t n) const {
    return std::span<const double>(entries_).subspan(kHistoryLength - n);
  }
  const std::array<double, kHistoryLength>& entries() const { return entries_; }

 private:
  std::array<double, kHistoryLength> entries_;
};

// True when every entry of `window` passes against the same entry of
// `pattern` (equal lengths): |1 - window / pattern| below `tolerance` or above 100000.
bool pattern_matches(std::span<const double> window, std::span<const double> pattern,
                     double tolerance);

// True when `entry` (one block's history entry) holds the tone a pattern ends
// on: its last entry that a quiet block does not pass (gap markers and tones
// of 0 Hz pass any block, so they are no tone). False for a pattern without
// such an entry.
bool closing_tone_sounds(std::span<const double> pattern, double entry, double tolerance);

// The tone detector: the analysis the main loop applies to every block. It
// runs on one thread (the main loop's, or the offline analysis).
class ToneDetector {
 public:
  struct Options {
    // The line "<freq> <level> <time>" for each loud block.
    bool print_block_lines = true;
    // The line "<Description> Tone Set Found" for each match.
    bool print_found_lines = true;
    // Takes a matched tone set out of detection at once, before on_match,
    // for as long as its alert keeps it out. The live station does; offline
    // analysis takes sets out and puts them back on its own schedule.
    bool take_out_on_match = false;
  };

  explicit ToneDetector(DetectorContext context) : ToneDetector(context, Options{}) {}
  ToneDetector(DetectorContext context, Options options);

  // The step of every block, for the live station and offline analysis alike:
  // loud_block when `level` (block_level) is above `audio_threshold`, else quiet_block.
  void analyse(std::span<const int16_t> block, long long level);

  // A block whose level is above `audio_threshold`: estimate, print, append
  // to the history, match every tone set of the unit in force in file order.
  void loud_block(std::span<const int16_t> block, long long level);
  // Any other block: the quiet marker goes into the history.
  void quiet_block();

  // A tone set matches again only after the tone it matched has stopped, at
  // least one block without it: when it comes back into detection while that
  // tone goes on (a long tone held past the recording, a B tone held on) the
  // history still holds a whole pattern of it, and every block would start
  // another alert for the same page. True while `toneset` waits for that.
  bool holds(const std::string& toneset) const;

  // Called for each match, in file order, after the found line (and after the
  // set was taken out of detection); the live station starts the tone set's
  // alert worker here.
  std::function<void(const std::string& toneset)> on_match;

  const FrequencyHistory& history() const { return history_; }

 private:
  DetectorContext context_;
  Options options_;
  FrequencyEstimator estimator_;
  FrequencyHistory history_;
  // The tone sets whose matched tone may still be sounding, by name: a reload
  // meanwhile must not let a held tone start a second alert either.
  std::vector<std::string> held_;

  // Lets go of the held tone sets whose tone the newest block lacks.
  void release_ended_tones(const ToneTables& tables);
};

}  // namespace halvik
