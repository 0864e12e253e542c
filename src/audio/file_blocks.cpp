/*
 * Streams a decoded file through one buffer of 64 blocks, splits each read into whole 2048-frame
 * blocks, copies the chosen channel out of stereo frames, and numbers blocks across reads.
 */
#include "audio/file_blocks.h"

#include <vector>

#include "audio/audio_decode.h"
#include "audio/audio_format.h"

namespace halvik {

void for_each_file_block(
    const std::filesystem::path& file, const std::string& audio_channel,
    const std::function<void(size_t index, std::span<const int16_t> block)>& on_block,
    ProcessRunner& processes) {
  const int channels = audio_channel == "left" || audio_channel == "right" ? 2 : 1;
  const size_t pick = audio_channel == "right" ? 1 : 0;
  AudioFileReader reader(file, channels, processes);

  // Whole blocks, read a stretch at a time.
  constexpr size_t kBlocksPerRead = 64;
  std::vector<int16_t> stretch(kBlocksPerRead * kBlockSamples * channels);
  std::vector<int16_t> picked(channels == 1 ? 0 : kBlockSamples);
  size_t index = 0;
  for (;;) {
    const size_t frames = reader.read(stretch.data(), kBlocksPerRead * kBlockSamples);
    for (size_t first = 0; first + kBlockSamples <= frames; first += kBlockSamples, ++index) {
      std::span<const int16_t> block(stretch.data() + first, kBlockSamples);
      if (channels == 2) {
        // `first` counts frames, so in the interleaved stretch its frame starts at sample 2 *
        // first and `pick` selects left or right.
        const int16_t* frame = stretch.data() + 2 * first + pick;
        for (size_t n = 0; n < kBlockSamples; ++n) picked[n] = frame[2 * n];
        block = picked;
      }
      on_block(index, block);
    }
    // The reader returns a full stretch until the end, so a short read means the file is done.
    if (frames < kBlocksPerRead * kBlockSamples) break;
  }
}

}  // namespace halvik
