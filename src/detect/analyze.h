#pragma once

#include <filesystem>
#include <string>

#include "base/process.h"

namespace halvik {

// Offline analysis of a recorded audio file: runs the station's own tone
// detection over it as fast as the machine allows, with the tone sets of
// `workdir`'s tones.cfg and `tone_offset`, `audio_threshold` and
// `audio_channel` of its config.cfg.
//
// Prints one line per recognised page: the end of the matching block in
// seconds from the start of the file (three decimals), a tab, the tone set
// name, a tab, the Description. After a match a tone set is not matched again
// for as many blocks as its pattern has entries, as if its alert had taken it
// out of detection. `verbose` adds the per-block line of every loud block,
// with the block's end time in place of the clock. Warnings about tones.cfg
// and failures go to standard error.
//
// `channel` ("left" or "right") analyses that channel of a stereo file in
// place of `audio_channel`; empty keeps `audio_channel`.
//
// Returns 0 when the file was read, 1 (after a message) when it, config.cfg
// or tones.cfg could not be read.
int run_analyze(const std::filesystem::path& workdir, const std::filesystem::path& file,
                bool verbose, const std::string& channel = "",
                ProcessRunner& processes = system_processes());

}  // namespace halvik
