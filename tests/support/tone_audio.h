#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <vector>

#include "audio/audio_format.h"

namespace halvik::test {

// Generated sound at the station's 11025 Hz (unless a rate is given): the one
// signal generator of the tests and the benchmarks.
using Samples = std::vector<int16_t>;

// The length of one detection block in samples.
inline constexpr size_t kBlock = kBlockSamples;

// A sine of `hz` lasting `seconds`, with peak `amplitude`, starting at
// `phase` (radians), sampled at `rate`.
Samples sine(double hz, double seconds, double amplitude = 12000, double phase = 0,
             double rate = kSampleRate);
// `blocks` whole detection blocks of a sine.
Samples sine_blocks(double hz, size_t blocks, double amplitude = 12000);
Samples silence(double seconds);
Samples silence_blocks(size_t blocks);
// White noise of uniform distribution, reproducible from `seed`.
Samples noise(double seconds, double amplitude = 12000, unsigned seed = 1);
// White noise of normal distribution with the RMS level `rms`, reproducible from `seed`.
Samples gaussian_noise(double seconds, double rms, unsigned seed = 1);
// A voice-like signal: a wandering pitch with harmonics and syllable-like loudness.
Samples voice(double seconds, unsigned seed = 7);
// The parts one after the other.
Samples concat(std::initializer_list<Samples> parts);
// `a` and `b` heard together, sample by sample (clipped); as long as the longer.
Samples mix(const Samples& a, const Samples& b);
// The RMS level of a signal.
double rms(const Samples& s);
// Interleaves two mono signals as left and right (the shorter one padded with silence).
Samples stereo(const Samples& left, const Samples& right);
// Writes a 16-bit PCM WAV file, by a writer of its own (not the station's),
// so that tests of the station's reader do not lean on the station's writer.
void write_wav(const std::filesystem::path& file, const Samples& samples, int channels = 1,
               int rate = kSampleRate);

}  // namespace halvik::test
