#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_format.h"
#include "detect/selcall_tables.h"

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

// One step of a tone sequence: `hz` for `seconds`, with `hz2` sounding beside
// it when not 0 (each of the two at half the amplitude); 0 Hz alone is silence.
struct ToneStep {
  double hz;
  double seconds;
  double hz2 = 0;
};
// The steps one after the other. Each step starts where the one before ended
// (step ends rounded to whole samples from the start, so no drift builds up)
// and a tone's phase runs on across steps, as a transmitter's oscillator
// does: no clicks at the changes.
Samples tone_steps(const std::vector<ToneStep>& steps, double amplitude = 12000);
// A hi-low warble: `hi` and `low` alternating, each `period` long, starting
// with `hi`, for `seconds` in all (the last tone cut short if need be).
Samples hilow(double hi, double low, double period, double seconds, double amplitude = 12000);
// `count` pulses of `hz`, each `on` long and followed by `off` of silence.
Samples pulsed(double hz, double on, double off, int count, double amplitude = 12000);

// The signals of the station's code tables (detect/selcall_tables.h). They
// are inline: this generator links the audio layer only.

// How a selective call is sent.
struct SelcallSend {
  double tone_seconds = 0;      // length of each tone; 0: the standard's own
  double pause_seconds = 0;     // silence after the call (between calls sent in a row)
  double frequency_factor = 1;  // every frequency times this (a transmitter off tune)
  double amplitude = 12000;
};
// The call `digits` (0-9) in `standard`, the repeat tone in place of a digit
// equal to the tone before it. Throws std::invalid_argument for other digits.
inline Samples selcall_call(SelcallStandard standard, std::string_view digits,
                            const SelcallSend& send = {}) {
  const double seconds =
      send.tone_seconds > 0 ? send.tone_seconds : selcall_table(standard).tone_seconds;
  std::vector<ToneStep> steps;
  for (double hz : selcall_frequencies(standard, digits))
    steps.push_back({.hz = hz * send.frequency_factor, .seconds = seconds, .hz2 = 0});
  steps.push_back({.hz = 0, .seconds = send.pause_seconds, .hz2 = 0});
  return tone_steps(steps, send.amplitude);
}

// The DTMF keys `keys` (0-9, A-D, *, #), each sounding `tone_seconds` and
// followed by `pause_seconds` of silence. Throws std::invalid_argument for
// another key.
inline Samples dtmf(std::string_view keys, double tone_seconds = 0.1, double pause_seconds = 0.1,
                    double amplitude = 12000) {
  std::vector<ToneStep> steps;
  for (char key : keys) {
    const auto tones = dtmf_tones(key);
    if (!tones) throw std::invalid_argument("no DTMF key " + std::string(1, key));
    steps.push_back({.hz = tones->row, .seconds = tone_seconds, .hz2 = tones->column});
    steps.push_back({.hz = 0, .seconds = pause_seconds, .hz2 = 0});
  }
  return tone_steps(steps, amplitude);
}

// Writes a 16-bit PCM WAV file, by a writer of its own (not the station's),
// so that tests of the station's reader do not lean on the station's writer.
void write_wav(const std::filesystem::path& file, const Samples& samples, int channels = 1,
               int rate = kSampleRate);

}  // namespace halvik::test
