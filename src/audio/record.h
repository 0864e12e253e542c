#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "audio/audio_format.h"
#include "audio/audio_input.h"

namespace halvik {

// Channels a stream is opened with for the setting `audio_channel`: 2 for
// "left" and "right", 1 for anything else.
int channels_for(std::string_view audio_channel);

// Channel selection over interleaved samples: "left" keeps the even positions
// (first sample of each frame), "right" the odd ones, any other value keeps all.
std::vector<int16_t> select_channel(std::span<const int16_t> samples, std::string_view channel);

// Reads int(11025 / 2048 × seconds) blocks of 2048 frames from `input`, joins
// them and returns them after channel selection by `channel`. Below 0.1858 s
// nothing is read. Throws AudioError when a read fails.
std::vector<int16_t> record(AudioInput& input, double seconds, std::string_view channel);

}  // namespace halvik
