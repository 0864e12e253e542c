/*
 * Reads audio files as 16-bit samples at the station's rate and writes WAV files. AudioFileReader
 * first asks station_wav_data whether the file is already a PCM WAV matching the channel count and
 * kSampleRate. If so, WavSource streams its data chunk as stored; otherwise FfmpegSource decodes
 * the file to raw s16le through an ffmpeg child. Both implement the byte-reading Source, and read
 * turns frames into bytes and back. decode_audio_file drains a reader into one vector.
 */
#include "audio/audio_decode.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#include "audio/audio_input.h"

namespace halvik {

namespace {

// WavSource copies file bytes straight into int16_t buffers, which gives the right sample values
// only on a little-endian host.
static_assert(std::endian::native == std::endian::little,
              "WAV samples are read into memory as they are stored (little-endian)");

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) {
  return uint16_t(p[0] | p[1] << 8);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string describe(const std::filesystem::path& file) {
  return "audio file " + file.string();
}

}  // namespace

// Walks the RIFF chunks from byte 12, each an 8-byte id and size header. The data chunk's offset
// and size are returned only after a fmt chunk with plain PCM, the asked channel count,
// kSampleRate, 16 bits and a block align of 2*channels; f is then left at the data. Any other
// outcome is nullopt, and the caller falls back to ffmpeg.
std::optional<WavData> station_wav_data(std::FILE* f, int channels) {
  unsigned char header[12];
  if (std::fread(header, 1, 12, f) != 12) return std::nullopt;
  if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0)
    return std::nullopt;
  if (std::fseek(f, 0, SEEK_END) != 0) return std::nullopt;
  const long file_size = std::ftell(f);
  if (file_size < 0) return std::nullopt;

  bool have_format = false, pcm16 = false;
  std::optional<WavData> data;
  long pos = 12;
  while (pos + 8 <= file_size) {
    unsigned char chunk[8];
    if (std::fseek(f, pos, SEEK_SET) != 0 || std::fread(chunk, 1, 8, f) != 8) break;
    const long size = static_cast<long>(le32(chunk + 4));
    const long body = pos + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      unsigned char fmt[40] = {};
      // At most 40 bytes of the fmt body are read, enough for the extensible sub-format at offset
      // 24; a body shorter than 16 bytes is rejected.
      const size_t want = static_cast<size_t>(std::min<long>(size, sizeof fmt));
      if (size < 16 || std::fread(fmt, 1, want, f) != want) return std::nullopt;
      int tag = le16(fmt);
      // WAVE_FORMAT_EXTENSIBLE names the real format in its sub-format GUID.
      if (tag == 0xFFFE && size >= 40) tag = le16(fmt + 24);
      have_format = true;
      pcm16 = tag == 1 && le16(fmt + 2) == channels && le32(fmt + 4) == uint32_t(kSampleRate) &&
              le16(fmt + 14) == 16 && le16(fmt + 12) == 2 * channels;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // A writer that never came back to fill in the size (a stream cut
      // short) leaves a size beyond the end: take what is there.
      data = WavData{body, std::min(size, file_size - body)};
      if (have_format) break;
    }
    // A chunk claiming more than the file holds ends the walk, after a data chunk's clipped size
    // has been kept.
    if (size > file_size - body) break;
    // Odd-sized bodies are followed by one pad byte: a 15-byte chunk at 12 puts the next header at
    // 12+8+15+1 = 36.
    pos = body + size + (size & 1);
  }
  if (!have_format || !pcm16 || !data) return std::nullopt;
  if (std::fseek(f, data->offset, SEEK_SET) != 0) return std::nullopt;
  return data;
}

struct AudioFileReader::Source {
  virtual ~Source() = default;
  // Fills `out` with up to `bytes` bytes; fewer only at the end.
  virtual size_t read_bytes(char* out, size_t bytes) = 0;
};

namespace {

// The samples of a station WAV, read as they are stored.
class WavSource final : public AudioFileReader::Source {
 public:
  // left_ counts the data-chunk bytes not yet read, so chunks after the data are never returned as
  // samples.
  WavSource(File f, WavData data) : f_(std::move(f)), left_(static_cast<size_t>(data.size)) {}
  size_t read_bytes(char* out, size_t bytes) override {
    const size_t n = std::fread(out, 1, std::min(bytes, left_), f_.get());
    left_ -= n;
    // A short read with bytes still expected is an error only when ferror is set; otherwise it is
    // an early end, and left_ is zeroed so later calls return 0.
    if (n < bytes && left_ > 0 && std::ferror(f_.get()))
      throw AudioError(std::string("read error: ") + std::strerror(errno));
    if (n < bytes) left_ = 0;
    return n;
  }

 private:
  File f_;
  size_t left_;
};

// ffmpeg decoding the file to raw 16-bit samples on its standard output.
class FfmpegSource final : public AudioFileReader::Source {
 public:
  FfmpegSource(const std::filesystem::path& file, int channels, ProcessRunner& processes)
      : file_(file) {
    // "file:" keeps ffmpeg from reading a name as a protocol, an option or "-".
    const std::string input = "file:" + std::filesystem::absolute(file).string();
    try {
      child_ = processes.start_reading(
          {"ffmpeg", "-nostdin", "-v", "error", "-i", input, "-vn", "-sn", "-dn", "-f", "s16le",
           "-ac", std::to_string(channels), "-ar", std::to_string(kSampleRate), "-"});
    } catch (const ProcessError& e) {
      throw AudioError("cannot decode " + describe(file) + ": ffmpeg could not be started (" +
                       e.what() + ")");
    }
  }

  size_t read_bytes(char* out, size_t bytes) override {
    size_t got = 0;
    try {
      got = child_->read(out, bytes);
    } catch (const ProcessError& e) {
      throw AudioError("cannot decode " + describe(file_) + ": " + e.what());
    }
    // The first short read marks the end of ffmpeg's output. Only then is its exit status checked,
    // once, so a failed decode throws after the samples already delivered.
    if (got < bytes && !ended_) {
      ended_ = true;
      check_end();
    }
    return got;
  }

 private:
  // At the end of the output: a failed ffmpeg is an error, with its messages.
  void check_end() {
    const int status = child_->exit_status();
    if (status == 0) return;
    std::string messages = child_->messages();
    // ffmpeg's messages are folded onto one line (trailing line ends dropped, inner ones made
    // spaces) so the AudioError text stays a single line.
    while (!messages.empty() && (messages.back() == '\n' || messages.back() == '\r'))
      messages.pop_back();
    for (char& c : messages)
      if (c == '\n' || c == '\r') c = ' ';
    std::string why = status >= 0 ? "ffmpeg ended with status " + std::to_string(status)
                                  : std::string("ffmpeg was killed");
    if (!messages.empty()) why += ": " + messages;
    throw AudioError("cannot decode " + describe(file_) + ": " + why);
  }

  std::filesystem::path file_;
  std::unique_ptr<ChildOutput> child_;
  bool ended_ = false;
};

}  // namespace

AudioFileReader::AudioFileReader(const std::filesystem::path& file, int channels,
                                 ProcessRunner& processes)
    : channels_(channels) {
  // Only 1 or 2 channels are accepted; any other count fails before the file is opened.
  if (channels != 1 && channels != 2)
    throw AudioError("cannot decode " + describe(file) + ": " + std::to_string(channels) +
                     " channels asked for, 1 or 2 expected");
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec))
    throw AudioError("cannot read " + describe(file) + ": it is a directory");
  File f(std::fopen(file.c_str(), "rb"));
  if (!f) throw AudioError("cannot read " + describe(file) + ": " + std::strerror(errno));
  if (auto data = station_wav_data(f.get(), channels)) {
    source_ = std::make_unique<WavSource>(std::move(f), *data);
  } else {
    f.reset();
    source_ = std::make_unique<FfmpegSource>(file, channels, processes);
  }
}

AudioFileReader::~AudioFileReader() = default;

// A frame is one 2-byte sample per channel; a trailing partial frame is dropped by the division,
// so 7 bytes in stereo give 1 frame.
size_t AudioFileReader::read(int16_t* out, size_t frames) {
  const size_t frame_bytes = 2 * static_cast<size_t>(channels_);
  const size_t got = source_->read_bytes(reinterpret_cast<char*>(out), frames * frame_bytes);
  return got / frame_bytes;
}

std::vector<int16_t> decode_audio_file(const std::filesystem::path& file, int channels,
                                       ProcessRunner& processes) {
  AudioFileReader reader(file, channels, processes);
  std::vector<int16_t> samples;
  // The vector grows by one 65536-frame chunk at a time and is trimmed to what was read; a chunk
  // that is not filled means the source has ended.
  const size_t chunk = 1 << 16;  // frames
  for (;;) {
    const size_t at = samples.size();
    samples.resize(at + chunk * static_cast<size_t>(channels));
    const size_t frames = reader.read(samples.data() + at, chunk);
    samples.resize(at + frames * static_cast<size_t>(channels));
    if (frames < chunk) return samples;
  }
}

void write_wav_file(const std::filesystem::path& file, const std::vector<int16_t>& samples,
                    int channels, int sample_rate) {
  // The RIFF size field holds 36 + data bytes in 32 bits, so the data may be at most 0xFFFFFFFF -
  // 36 bytes.
  const uint64_t data_bytes = samples.size() * sizeof(int16_t);
  if (data_bytes > 0xFFFFFFFFull - 36)
    throw AudioError("cannot write " + describe(file) + ": too long for a WAV file");
  auto put32 = [](unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
  };
  auto put16 = [](unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
  };
  unsigned char h[44];
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, static_cast<uint32_t>(36 + data_bytes));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, static_cast<uint16_t>(channels));
  put32(h + 24, static_cast<uint32_t>(sample_rate));
  // Byte rate and block align for 16-bit samples: 11025 Hz stereo gives 44100 bytes per second and
  // 4 bytes per frame.
  put32(h + 28, static_cast<uint32_t>(sample_rate * channels * 2));
  put16(h + 32, static_cast<uint16_t>(channels * 2));
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, static_cast<uint32_t>(data_bytes));
  File f(std::fopen(file.c_str(), "wb"));
  bool ok = f && std::fwrite(h, 1, sizeof h, f.get()) == sizeof h &&
            std::fwrite(samples.data(), sizeof(int16_t), samples.size(), f.get()) == samples.size();
  // fclose runs even after a failed write, and its result counts too, since buffered data is
  // flushed there; errno then describes the last failing call.
  ok = f && std::fclose(f.release()) == 0 && ok;
  if (!ok) throw AudioError("cannot write " + describe(file) + ": " + std::strerror(errno));
}

}  // namespace halvik
