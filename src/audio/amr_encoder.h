#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace halvik {

// Writes `mono_11025_samples` (16-bit mono at 11025 Hz, the station's
// recording format) as an AMR-NB file: resampled to 8000 Hz, encoded at
// 10.2 kbit/s without discontinuous transmission (every frame carries speech,
// so decoders that lose the sound after comfort-noise frames play it whole),
// in the "#!AMR\n" single-channel file format. The file is replaced as a
// whole. The last frame is padded with silence. Throws AudioError naming the
// file when it cannot be encoded or written.
void write_amr_file(const std::filesystem::path& amr, std::span<const int16_t> mono_11025_samples);

}  // namespace halvik
