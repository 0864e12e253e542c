#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/config.h"
#include "detect/short_tone_detector.h"
#include "detect/tone_set.h"

namespace halvik {

// A page of a kind the short-tone detector hears, found in a recording.
struct ShortToneHeard {
  ToneKind kind = ToneKind::hilow;  // hilow, pulsed, selcall or dtmf
  double start = 0;                 // seconds from the start of the file
  double end = 0;
  double hz = 0;         // hi-low: the higher tone; pulsed: the tone; else 0
  double low_hz = 0;     // hi-low: the lower tone
  double period = 0;     // hi-low: the length of one tone
  double on = 0;         // pulsed: the length of a pulse
  double off = 0;        // pulsed: the pause between two pulses
  int count = 0;         // pulsed: pulses; hi-low: tones; selcall, DTMF: tones or keys
  std::string standard;  // selcall: ZVEI1, CCIR, ...
  std::string digits;    // selcall: the call, repeat tones resolved; DTMF: the keys
  // The largest |1 - heard / nominal| of its tones' frequencies (selcall,
  // DTMF: against the standard's; hi-low, pulsed: against the mean).
  double spread = 0;

  double length() const { return end - start; }
};

// Finds selective calls, DTMF sequences, hi-low warbles and pulsed tones in
// a recording fed to it block by block: the short-tone detector's Goertzel
// bank over a grid of frequencies across the band and the DTMF rows and
// columns, its windows cut into runs of one steady tone or one key, the runs
// into pages.
class ShortToneScanner {
 public:
  explicit ShortToneScanner(double tone_offset);
  // The blocks of the file in order, without a gap.
  void feed(std::span<const int16_t> block);
  // What the recording held, in time order.
  std::vector<ShortToneHeard> finish() const;

  // One window of the bank, kept small: a recording holds a hundred a second.
  struct Window {
    float tone_hz;  // NaN: none
    int8_t key;     // DTMF key 0-15 (row * 4 + column), -1: none
  };

 private:
  double tone_offset_;
  ShortToneBank bank_;
  std::vector<Window> windows_;
  std::vector<float> hop_energy_;  // mean square of each hop's samples
  std::vector<int16_t> hop_pending_;
};

// The keys of a tone set that recognises `heard`, after the Description: the
// `type` and the kind's own keys, lengths and counts a little below heard.
std::vector<std::pair<std::string, std::string>> short_tone_keys(const ShortToneHeard& heard);

// The same page: a set made for one recognises the other.
bool same_short_tone_page(const ShortToneHeard& a, const ShortToneHeard& b);

// The times (the end of the block, seconds from the start of the file) at
// which the short-tone detector, run over `file` with `sets` as the station
// runs it (channel and tone_offset of `config`), recognises each set; by set.
// Throws AudioError when the file cannot be read.
std::vector<std::vector<double>> short_tone_matches(const std::filesystem::path& file,
                                                    const Config& config,
                                                    const std::vector<ToneSet>& sets);

}  // namespace halvik
