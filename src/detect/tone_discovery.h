#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/config.h"
#include "base/settings_file.h"
#include "detect/short_tone_discovery.h"

namespace halvik {

// One tone heard in a recording: a run of loud blocks of one steady frequency.
struct HeardTone {
  double hz = 0;     // refined between bins, scaled by 1 + tone_offset as the station's estimate is
  double start = 0;  // seconds from the start of the file, finer than a block
  double end = 0;
  size_t first_block = 0;  // the blocks that carried it
  size_t last_block = 0;

  double length() const { return end - start; }
  size_t blocks() const { return last_block - first_block + 1; }
};

// What a recording holds, in time order.
struct DiscoveryFinding {
  // Pages, long tones and single tones come from the block detector's
  // estimates; the others (the short-tone detector's kinds) from the
  // short-tone pass.
  enum class Kind { page, long_tone, single_tone, hilow, pulsed, selcall, dtmf };
  Kind kind = Kind::single_tone;
  // The A tone of a page, else the tone itself; of a short-tone finding its
  // start, end and `hz` (0 for a selective call and DTMF).
  HeardTone tone;
  HeardTone b;                // the B tone of a page
  ShortToneHeard heard = {};  // what the short-tone pass heard, for its kinds
  // The section of the discovered tones.cfg that recognises it; empty for a single tone.
  std::string tone_set;

  double gap() const { return b.start > tone.end ? b.start - tone.end : 0; }
};

// One section of the discovered tones.cfg: a distinct page, merged over every
// time it was heard.
struct DiscoveredToneSet {
  std::string name;  // Tone1…, Longtone1…, Hilow1…, Pulsed1…, Selcall1…, Dtmf1…
  std::vector<std::pair<std::string, std::string>> keys;  // as written, in order
  std::vector<size_t> findings;                           // indexes into Discovery::findings
  // The station's matching, run over the recording's blocks, recognises this
  // set at every one of its findings and at no finding of another set (for
  // the short-tone kinds: the short-tone detector, run over the recording).
  bool verified = false;
};

struct Discovery {
  std::vector<DiscoveryFinding> findings;
  std::vector<DiscoveredToneSet> tone_sets;
  // The frequency history entry of every block of the file, as the detector
  // makes it: the estimate of a loud block, the quiet marker otherwise.
  std::vector<double> history;
};

// Longest silence between an A and a B tone of one page, and shortest long tone.
inline constexpr double kDiscoveryMaxGapSeconds = 1.0;
inline constexpr double kDiscoveryLongToneSeconds = 2.0;

// Runs the station's frequency estimate over every block of `file` louder
// than `audio_threshold` (channel and `tone_offset` as `config` gives them),
// groups consecutive blocks of one steady frequency into tones, tells pages,
// long tones and single tones apart, and makes one tone set per distinct page
// with lengths a little shorter than heard and a `tone_tolerance` that keeps
// the pages apart. Beside it the short-tone pass (ShortToneScanner) finds
// selective calls, DTMF sequences, hi-low warbles and pulsed tones; their
// tones are not reported again as pages or single tones, and each distinct
// one gets a tone set of its kind, checked by running the short-tone
// detector over the file. Throws AudioError (or std::system_error) when the
// file cannot be read.
Discovery discover_tones(const std::filesystem::path& file, const Config& config);

// The pages, long tones and single tones of a recording as found above, from
// the tones already cut out of it: classifies them and makes the tone sets,
// checked against `history`.
Discovery classify_tones(const std::vector<HeardTone>& tones, std::vector<double> history);

// The tones.cfg text of the discovered tone sets.
SettingsFile discovered_tones_file(const Discovery& discovery);

}  // namespace halvik
