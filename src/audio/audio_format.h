#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace halvik {

// The one audio format of everything the station analyses and records:
// 16-bit signed samples at 11025 Hz, read in blocks of 2048 frames.
inline constexpr int kSampleRate = 11025;
inline constexpr int kBlockFrames = 2048;
inline constexpr size_t kBlockSamples = kBlockFrames;  // of one channel
inline constexpr double kBlockSeconds = double(kBlockFrames) / kSampleRate;

// Largest absolute sample value over the full 16-bit range (-32768 counts 32768).
long long block_level(std::span<const int16_t> block);

}  // namespace halvik
