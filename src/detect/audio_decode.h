#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace halvik {

// The sample rate of everything the station analyses and records.
inline constexpr int kSampleRate = 11025;

// Reads a whole audio file as interleaved 16-bit signed samples at 11025 Hz
// with `channels` channels (1 or 2; a 2-channel frame holds left, then right).
//
// A WAV file that already holds 16-bit PCM at 11025 Hz with that channel count
// is read directly. Any other file is decoded by the external ffmpeg tool,
// found through the executable search path and run with an argument list (no
// shell), which converts rate, sample format and channel count.
//
// Throws AudioError (detect/audio_input.h) with a message naming the file when
// the file cannot be opened or ffmpeg cannot start or fails to decode it.
std::vector<int16_t> decode_audio_file(const std::filesystem::path& file, int channels);

// Writes interleaved 16-bit samples as a PCM WAV file at `sample_rate`.
// Throws AudioError when the file cannot be written.
void write_wav_file(const std::filesystem::path& file, const std::vector<int16_t>& samples,
                    int channels, int sample_rate = kSampleRate);

}  // namespace halvik
