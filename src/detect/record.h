#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "detect/audio_decode.h"
#include "detect/audio_input.h"

namespace halvik {

// Frames in one block of the detection stream, and the block's duration at 11025 Hz.
inline constexpr int kBlockFrames = 2048;
inline constexpr double kBlockSeconds = 2048.0 / 11025.0;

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
