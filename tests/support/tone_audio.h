#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <vector>

namespace halvik::test {

// Generated sound at the station's 11025 Hz, for feeding the detector.
using Samples = std::vector<int16_t>;

// The length of one detection block in samples.
inline constexpr size_t kBlock = 2048;

// A sine of `hz` lasting `seconds`, with peak `amplitude`.
Samples sine(double hz, double seconds, double amplitude = 12000);
// `blocks` whole detection blocks of a sine.
Samples sine_blocks(double hz, size_t blocks, double amplitude = 12000);
Samples silence(double seconds);
Samples silence_blocks(size_t blocks);
// White noise of uniform distribution, reproducible from `seed`.
Samples noise(double seconds, double amplitude = 12000, unsigned seed = 1);
// A voice-like signal: a wandering pitch with harmonics and syllable-like loudness.
Samples voice(double seconds, unsigned seed = 7);
// The parts one after the other.
Samples concat(std::initializer_list<Samples> parts);
// Interleaves two mono signals as left and right (the shorter one padded with silence).
Samples stereo(const Samples& left, const Samples& right);
// Writes a 16-bit PCM WAV file at 11025 Hz.
void write_wav(const std::filesystem::path& file, const Samples& samples, int channels = 1);

}  // namespace halvik::test
