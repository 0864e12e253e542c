#include "support/tone_audio.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "audio/audio_decode.h"

namespace halvik::test {

namespace {
int16_t clip(double v) {
  return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}
size_t count(double seconds) {
  return static_cast<size_t>(std::lround(seconds * kSampleRate));
}
}  // namespace

Samples sine(double hz, double seconds, double amplitude) {
  Samples out(count(seconds));
  for (size_t n = 0; n < out.size(); ++n)
    out[n] = clip(amplitude * std::sin(2 * std::numbers::pi * hz * double(n) / kSampleRate));
  return out;
}

Samples sine_blocks(double hz, size_t blocks, double amplitude) {
  return sine(hz, double(blocks * kBlock) / kSampleRate, amplitude);
}

Samples silence(double seconds) {
  return Samples(count(seconds));
}
Samples silence_blocks(size_t blocks) {
  return Samples(blocks * kBlock);
}

Samples noise(double seconds, double amplitude, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-amplitude, amplitude);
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
    if (n % 256 == 0) pitch = std::clamp(pitch + wander(gen), 90.0, 260.0);
    phase += 2 * std::numbers::pi * pitch / kSampleRate;
    const double t = double(n) / kSampleRate;
    const double loud = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3.1 * t);
    double v = 0;
    for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
    out[n] = clip(6000 * loud * v);
  }
  return out;
}

Samples concat(std::initializer_list<Samples> parts) {
  Samples out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Samples stereo(const Samples& left, const Samples& right) {
  const size_t frames = std::max(left.size(), right.size());
  Samples out(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    out[2 * i] = i < left.size() ? left[i] : 0;
    out[2 * i + 1] = i < right.size() ? right[i] : 0;
  }
  return out;
}

void write_wav(const std::filesystem::path& file, const Samples& samples, int channels) {
  write_wav_file(file, samples, channels);
}

}  // namespace halvik::test
