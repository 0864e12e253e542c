/*
 * Captures a fixed length of sound from an input in whole blocks, and picks one channel out of
 * interleaved stereo samples.
 */
#include "audio/record.h"

namespace halvik {

int channels_for(std::string_view audio_channel) {
  return audio_channel == "left" || audio_channel == "right" ? 2 : 1;
}

std::vector<int16_t> select_channel(std::span<const int16_t> samples, std::string_view channel) {
  if (channel != "left" && channel != "right") return {samples.begin(), samples.end()};
  std::vector<int16_t> out;
  out.reserve(samples.size() / 2 + 1);
  for (size_t i = channel == "left" ? 0 : 1; i < samples.size(); i += 2) out.push_back(samples[i]);
  return out;
}

std::vector<int16_t> record(AudioInput& input, double seconds, std::string_view channel) {
  // The block count is truncated. For example, 1 s gives 11025 / 2048 = 5.38, so 5 reads of 2048
  // frames, about 0.93 s of sound.
  const double blocks = static_cast<double>(kSampleRate) / kBlockFrames * seconds;
  const size_t reads = blocks > 0 ? static_cast<size_t>(blocks) : 0;
  const size_t block_samples = static_cast<size_t>(kBlockFrames) * input.channels();
  std::vector<int16_t> data(reads * block_samples);
  for (size_t i = 0; i < reads; ++i) input.read(data.data() + i * block_samples, kBlockFrames);
  // Mono or any other setting returns the joined blocks as read, with no copy.
  if (channel != "left" && channel != "right") return data;
  return select_channel(data, channel);
}

}  // namespace halvik
