/*
 * Generates 16-bit sample vectors for tests: sines, silence, seeded noise and a voice-like signal,
 * with helpers to join, mix, interleave and measure them, and a WAV writer. Samples pass through
 * clip, which rounds and saturates to the int16 range instead of wrapping. hilow and pulsed build
 * ToneStep lists and render them with tone_steps, which carries each oscillator's phase from step
 * to step. Durations become sample counts at kSampleRate through count; only sine takes a rate of
 * its own.
 */
#include "support/tone_audio.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>

#include "audio/audio_format.h"

namespace halvik::test {

namespace {
int16_t clip(double v) {
  // Clamping before rounding keeps a value such as 40000 at 32767 instead of overflowing the cast.
  return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}
size_t count(double seconds) {
  // Rounded to the nearest sample: 0.1 s at 11025 Hz is 1102.5, which gives 1103.
  return static_cast<size_t>(std::lround(seconds * kSampleRate));
}
}  // namespace

Samples sine(double hz, double seconds, double amplitude, double phase, double rate) {
  // The phase is computed from the sample index rather than summed up, so long sines do not drift;
  // rate sets both the length and the step.
  Samples out(static_cast<size_t>(std::lround(seconds * rate)));
  for (size_t n = 0; n < out.size(); ++n)
    out[n] = clip(amplitude * std::sin(phase + 2 * std::numbers::pi * hz * double(n) / rate));
  return out;
}

Samples sine_blocks(double hz, size_t blocks, double amplitude) {
  // The length in seconds is chosen so that sine's rounding gives back exactly blocks times kBlock
  // samples.
  return sine(hz, double(blocks * kBlock) / kSampleRate, amplitude);
}

Samples silence(double seconds) {
  return Samples(count(seconds));
}
Samples silence_blocks(size_t blocks) {
  return Samples(blocks * kBlock);
}

Samples noise(double seconds, double amplitude, unsigned seed) {
  // A fixed seed repeats the same samples within one standard library; the distribution's
  // algorithm is left to the library.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-amplitude, amplitude);
  Samples out(count(seconds));
  for (auto& s : out) s = clip(dist(gen));
  return out;
}

Samples gaussian_noise(double seconds, double rms, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> dist(0, rms);
  Samples out(count(seconds));
  for (auto& s : out) s = clip(dist(gen));
  return out;
}

Samples voice(double seconds, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> wander(0, 3);
  Samples out(count(seconds));
  double pitch = 140, phase = 0;
  for (size_t n = 0; n < out.size(); ++n) {
    // Every 256 samples the pitch takes a random step with a standard deviation of 3 Hz, kept
    // within 90 to 260 Hz; the phase is summed, so pitch changes cause no jumps.
    if (n % 256 == 0) pitch = std::clamp(pitch + wander(gen), 90.0, 260.0);
    phase += 2 * std::numbers::pi * pitch / kSampleRate;
    const double t = double(n) / kSampleRate;
    const double loud = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3.1 * t);
    double v = 0;
    for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
    // Loudness swings between 0 and 1 at 3.1 Hz. The 12 harmonics at 1/h add up to at most about
    // 3.1, so peaks near 6000 × 3.1 = 18600 stay inside int16.
    out[n] = clip(6000 * loud * v);
  }
  return out;
}

Samples concat(std::initializer_list<Samples> parts) {
  Samples out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Samples mix(const Samples& a, const Samples& b) {
  Samples out(std::max(a.size(), b.size()));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = clip(double(i < a.size() ? a[i] : 0) + double(i < b.size() ? b[i] : 0));
  return out;
}

double rms(const Samples& s) {
  double sum = 0;
  for (int16_t v : s) sum += double(v) * v;
  // An empty signal gives 0 instead of a division by zero.
  return s.empty() ? 0 : std::sqrt(sum / double(s.size()));
}

Samples stereo(const Samples& left, const Samples& right) {
  const size_t frames = std::max(left.size(), right.size());
  Samples out(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    // Frame i goes to indices 2i (left) and 2i+1 (right).
    out[2 * i] = i < left.size() ? left[i] : 0;
    out[2 * i + 1] = i < right.size() ? right[i] : 0;
  }
  return out;
}

Samples tone_steps(const std::vector<ToneStep>& steps, double amplitude) {
  Samples out;
  double end = 0;
  double phase = 0, phase2 = 0;
  for (const ToneStep& step : steps) {
    end += step.seconds;
    // last is the step's end rounded from the start of the sequence, e.g. three steps of 0.1 s end
    // at samples 1103, 2205 and 3308, not at multiples of 1103.
    const size_t last = count(end);
    const bool pair = step.hz2 != 0;
    // Two tones at half amplitude each, so their sum never goes beyond the amplitude.
    const double peak = pair ? amplitude / 2 : amplitude;
    const double turn = 2 * std::numbers::pi * step.hz / kSampleRate;
    const double turn2 = 2 * std::numbers::pi * step.hz2 / kSampleRate;
    while (out.size() < last) {
      double v = step.hz != 0 ? peak * std::sin(phase) : 0;
      if (pair) v += peak * std::sin(phase2);
      out.push_back(clip(v));
      // For a 0 Hz step turn is 0, so the phase holds through silence and the next tone goes on
      // where the last one stopped; fmod keeps the phase within one turn.
      phase = std::fmod(phase + turn, 2 * std::numbers::pi);
      phase2 = std::fmod(phase2 + turn2, 2 * std::numbers::pi);
    }
  }
  return out;
}

Samples hilow(double hi, double low, double period, double seconds, double amplitude) {
  if (!(period > 0)) throw std::invalid_argument("a hi-low period must be more than 0 s");
  // Counted, not summed, so that 10 periods of 0.1 s make 1 s and no sliver more.
  const auto tones = static_cast<size_t>(std::max(0.0, std::ceil(seconds / period - 1e-9)));
  std::vector<ToneStep> steps;
  for (size_t i = 0; i < tones; ++i)
    steps.push_back({.hz = i % 2 == 0 ? hi : low,
                     .seconds = std::min(period, seconds - double(i) * period),
                     .hz2 = 0});
  return tone_steps(steps, amplitude);
}

Samples pulsed(double hz, double on, double off, int count, double amplitude) {
  std::vector<ToneStep> steps;
  for (int i = 0; i < count; ++i) {
    steps.push_back({.hz = hz, .seconds = on, .hz2 = 0});
    // Every pulse, the last one too, is followed by its off silence.
    steps.push_back({.hz = 0, .seconds = off, .hz2 = 0});
  }
  return tone_steps(steps, amplitude);
}

void write_wav(const std::filesystem::path& file, const Samples& samples, int channels, int rate) {
  std::string bytes;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](uint16_t v) {
    bytes.push_back(static_cast<char>(v & 0xff));
    bytes.push_back(static_cast<char>(v >> 8));
  };
  // Two bytes per sample. The RIFF size is 36 plus this, since the 44-byte header's first 8 bytes,
  // the RIFF id and the size field, are not counted.
  const auto data_size = static_cast<uint32_t>(samples.size() * 2);
  bytes += "RIFF";
  u32(36 + data_size);
  bytes += "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(static_cast<uint16_t>(channels));
  u32(static_cast<uint32_t>(rate));
  // Byte rate and block align: e.g. 11025 Hz stereo gives 44100 bytes per second and 4 bytes per
  // frame.
  u32(static_cast<uint32_t>(rate * channels * 2));
  u16(static_cast<uint16_t>(channels * 2));
  u16(16);
  bytes += "data";
  u32(data_size);
  // Written little-endian, as WAV requires; the cast keeps a negative sample's two's-complement
  // bits.
  for (int16_t v : samples) u16(static_cast<uint16_t>(v));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Checked after the write, so failing to open and failing to write both throw.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace halvik::test
