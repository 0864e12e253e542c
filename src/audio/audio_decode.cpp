#include "audio/audio_decode.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

#include "audio/audio_input.h"

extern char** environ;

namespace halvik {

namespace {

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

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fd, O_CLOEXEC) != 0)
      throw std::system_error(errno, std::generic_category(), "pipe");
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (fd[0] >= 0) ::close(fd[0]);
    fd[0] = -1;
  }
  void close_write() {
    if (fd[1] >= 0) ::close(fd[1]);
    fd[1] = -1;
  }
};

}  // namespace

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
    if (size > file_size - body) break;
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
  WavSource(File f, WavData data) : f_(std::move(f)), left_(static_cast<size_t>(data.size)) {}
  size_t read_bytes(char* out, size_t bytes) override {
    const size_t n = std::fread(out, 1, std::min(bytes, left_), f_.get());
    left_ -= n;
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
  FfmpegSource(const std::filesystem::path& file, int channels) : file_(file) {
    // "file:" keeps ffmpeg from reading a name as a protocol, an option or "-".
    const std::string input = "file:" + std::filesystem::absolute(file).string();
    const std::string channel_count = std::to_string(channels);
    const std::string rate = std::to_string(kSampleRate);
    std::vector<std::string> args = {"ffmpeg",      "-nostdin", "-v",  "error", "-i",    input,
                                     "-vn",         "-sn",      "-dn", "-f",    "s16le", "-ac",
                                     channel_count, "-ar",      rate,  "-"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_.fd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_.fd[1], STDERR_FILENO);
    const int spawned = posix_spawnp(&pid_, "ffmpeg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
      throw AudioError("cannot decode " + describe(file) + ": ffmpeg could not be started (" +
                       std::strerror(spawned) + ")");
    out_.close_write();
    err_.close_write();
  }

  ~FfmpegSource() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);  // given up before the end: nobody reads its output any more
      reap();
    }
  }

  size_t read_bytes(char* out, size_t bytes) override {
    size_t got = 0;
    while (got < bytes && out_.fd[0] >= 0) {
      pollfd fds[2] = {{out_.fd[0], POLLIN, 0}, {err_.fd[0], POLLIN, 0}};
      if (::poll(fds, err_.fd[0] >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        throw AudioError("cannot decode " + describe(file_) + ": " + std::strerror(errno));
      }
      if (fds[1].revents) read_messages();
      if (!fds[0].revents) continue;
      const ssize_t n = ::read(out_.fd[0], out + got, bytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        out_.close_read();
        finish();
      } else {
        got += static_cast<size_t>(n);
      }
    }
    return got;
  }

 private:
  // Keeps ffmpeg's own messages as far as a message line needs them.
  void read_messages() {
    char buf[4096];
    const ssize_t n = ::read(err_.fd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      err_.close_read();
      return;
    }
    if (messages_.size() < 4096) messages_.append(buf, static_cast<size_t>(n));
  }

  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  // At the end of the output: its messages, then its exit status.
  void finish() {
    while (err_.fd[0] >= 0) read_messages();
    const int status = reap();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    while (!messages_.empty() && (messages_.back() == '\n' || messages_.back() == '\r'))
      messages_.pop_back();
    for (char& c : messages_)
      if (c == '\n' || c == '\r') c = ' ';
    std::string why = WIFEXITED(status)
                          ? "ffmpeg ended with status " + std::to_string(WEXITSTATUS(status))
                          : std::string("ffmpeg was killed");
    if (!messages_.empty()) why += ": " + messages_;
    throw AudioError("cannot decode " + describe(file_) + ": " + why);
  }

  std::filesystem::path file_;
  Pipe out_, err_;
  pid_t pid_ = -1;
  std::string messages_;
};

}  // namespace

AudioFileReader::AudioFileReader(const std::filesystem::path& file, int channels)
    : channels_(channels) {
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
    source_ = std::make_unique<FfmpegSource>(file, channels);
  }
}

AudioFileReader::~AudioFileReader() = default;

size_t AudioFileReader::read(int16_t* out, size_t frames) {
  const size_t frame_bytes = 2 * static_cast<size_t>(channels_);
  const size_t got = source_->read_bytes(reinterpret_cast<char*>(out), frames * frame_bytes);
  return got / frame_bytes;
}

std::vector<int16_t> decode_audio_file(const std::filesystem::path& file, int channels) {
  AudioFileReader reader(file, channels);
  std::vector<int16_t> samples;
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
  put32(h + 28, static_cast<uint32_t>(sample_rate * channels * 2));
  put16(h + 32, static_cast<uint16_t>(channels * 2));
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, static_cast<uint32_t>(data_bytes));
  File f(std::fopen(file.c_str(), "wb"));
  bool ok = f && std::fwrite(h, 1, sizeof h, f.get()) == sizeof h &&
            std::fwrite(samples.data(), sizeof(int16_t), samples.size(), f.get()) == samples.size();
  ok = f && std::fclose(f.release()) == 0 && ok;
  if (!ok) throw AudioError("cannot write " + describe(file) + ": " + std::strerror(errno));
}

}  // namespace halvik
