#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include "detect/tone_discovery.h"

namespace halvik {

// The findings as a table: a header line, then one tab-separated line per
// finding in time order: start (s), kind ("page", "long" or "single"), tone
// set, frequency (Hz) and length (s) of the tone (the A tone of a page), and
// for a page the gap (s), B frequency and B length.
std::string discovery_table(const Discovery& discovery);

// The same findings as a JSON array of objects, for scripts.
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
