#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_format.h"
#include "base/process.h"

namespace halvik {

// Reads a whole audio file as interleaved 16-bit signed samples at 11025 Hz
// with `channels` channels (1 or 2; a 2-channel frame holds left, then right).
//
// A WAV file that already holds 16-bit PCM at 11025 Hz with that channel count
// is read directly. Any other file is decoded by the external ffmpeg tool,
// found through the executable search path and run with an argument list by
// the given process runner, which converts rate, sample format and channel count.
//
// Throws AudioError (detect/audio_input.h) with a message naming the file when
// the file cannot be opened or ffmpeg cannot start or fails to decode it.
std::vector<int16_t> decode_audio_file(const std::filesystem::path& file, int channels,
                                       ProcessRunner& processes = system_processes());

// Where the samples of a station WAV lie in a file.
struct WavData {
  long offset = 0;
  long size = 0;
};
// The samples of the open file `f` when it is a WAV file that already holds
// 16-bit PCM at 11025 Hz with `channels` channels, leaving `f` at them;
// nullopt for anything else (another format, or a header this reader does
// not understand), which then goes to ffmpeg.
std::optional<WavData> station_wav_data(std::FILE* f, int channels);

// Reads an audio file piece by piece, in the same way and with the same
// failures as decode_audio_file, so that a long recording needs no more
// memory than the caller's buffer.
class AudioFileReader {
 public:
  // Opens the file; a file that is not a station WAV starts ffmpeg.
  AudioFileReader(const std::filesystem::path& file, int channels,
                  ProcessRunner& processes = system_processes());
  // Ends a decoder that is still running.
  ~AudioFileReader();
  AudioFileReader(const AudioFileReader&) = delete;
  AudioFileReader& operator=(const AudioFileReader&) = delete;

  int channels() const { return channels_; }
  // Fills `out` with up to `frames` frames (frames × channels samples) and
  // returns the number of frames read: `frames` until the end of the file,
  // then fewer, then 0. A partial frame at the very end is dropped. Throws
  // AudioError when decoding fails.
  size_t read(int16_t* out, size_t frames);

  // A station WAV or ffmpeg's output.
  struct Source;

 private:
  std::unique_ptr<Source> source_;
  int channels_;
};

// Writes interleaved 16-bit samples as a PCM WAV file at `sample_rate`.
// Throws AudioError when the file cannot be written.
void write_wav_file(const std::filesystem::path& file, const std::vector<int16_t>& samples,
                    int channels, int sample_rate = kSampleRate);

}  // namespace halvik
