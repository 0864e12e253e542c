#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include "detect/tone_discovery.h"

namespace halvik {

// The findings as a table: a header line, then one tab-separated line per
// finding in time order: start (s), kind ("page", "long", "single", "hilow",
// "pulsed", "selcall" or "dtmf"), tone set, frequency (Hz; the higher tone of
// a hi-low, none for a selective call or DTMF) and length (s) of the tone
// (the A tone of a page, the whole of a short-tone page), and for a page the
// gap (s), B frequency and B length (a hi-low: its lower tone in the B
// frequency's place). A short-tone page adds a ninth field, what was heard:
// "ZVEI1 21345", the DTMF keys, "period 0.25" or "5 x 0.20 on 0.30 off".
std::string discovery_table(const Discovery& discovery);

// The same findings as a JSON array of objects, for scripts: start, kind,
// tone_set (when one) and length; hz of a page, long, single or pulsed tone;
// gap, b_hz, b_length of a page; hi_hz, low_hz, period of a hi-low; on, off,
// count of a pulsed tone; standard and digits of a selective call; digits of
// DTMF.
std::string discovery_json(const Discovery& discovery);

struct DiscoverOptions {
  bool json = false;
  std::filesystem::path write_tones;  // empty: write no tones.cfg
  bool force = false;                 // replace an existing `write_tones`
  // "left" or "right": that channel of a stereo file in place of
  // `audio_channel`; empty keeps `audio_channel`.
  std::string channel = {};
};

// `halvik --discover FILE`: analyses the file with `tone_offset`,
// `audio_threshold` and `audio_channel` of `workdir`'s config.cfg (the
// defaults when there is none), prints the findings to `out` and writes the
// tones.cfg asked for. An existing file is replaced only with `force`.
// Messages go to `err`. Returns 0 on success, 1 (after a message) when the
// file, config.cfg or the output cannot be read or written, or the output
// exists.
int run_discover(const std::filesystem::path& workdir, const std::filesystem::path& file,
                 const DiscoverOptions& options, std::ostream& out, std::ostream& err);

}  // namespace halvik
