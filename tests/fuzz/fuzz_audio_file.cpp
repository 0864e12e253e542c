// Feeds arbitrary bytes to the audio file reader's own WAV parsing. A file
// it takes as a station WAV must place the samples inside the file, and
// reading it must give exactly those samples, in whole frames.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/audio_decode.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const std::filesystem::path& scratch_file() {
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("halvik-fuzz-" + std::to_string(getpid()) + ".wav");
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  for (int channels : {1, 2}) {
    std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    check(f != nullptr);
    const auto found = halvik::station_wav_data(f, channels);
    std::fclose(f);
    if (!found) continue;
    check(found->offset >= 12 && found->size >= 0);
    check(static_cast<size_t>(found->offset + found->size) <= size);

    {
      std::ofstream out(scratch_file(), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const auto samples = halvik::decode_audio_file(scratch_file(), channels);
    const size_t frame_bytes = 2 * static_cast<size_t>(channels);
    check(samples.size() == static_cast<size_t>(found->size) / frame_bytes * channels);
    const auto* bytes = reinterpret_cast<const unsigned char*>(samples.data());
    for (size_t i = 0; i < samples.size() * 2; ++i)
      check(bytes[i] == data[static_cast<size_t>(found->offset) + i]);
  }
  return 0;
}
