#include "audio/raw_stream_input.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <soxr.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "audio/audio_format.h"
#include "base/logger.h"
#include "base/thread_safety.h"

namespace halvik {

// What a backend shares with the stream it has open (which may outlive it).
struct RawStreamShared {
  Mutex mutex;
  bool open GUARDED_BY(mutex) = false;
  // Why standard input can be read no more (it ended or failed); empty while it can.
  std::string stdin_lost GUARDED_BY(mutex);
  // The first byte of a sample whose second byte standard input has not given
  // yet, kept across streams so that a reopened stream stays on sample boundaries.
  std::optional<uint8_t> stdin_odd_byte GUARDED_BY(mutex);
};

namespace {

using SteadyClock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// With nothing received for this long after the time the sound received so
// far covers, the sender is taken to be silent, and silence is heard for the
// time that passes until sound comes again.
constexpr Seconds kSilentAfter{0.3};
// How far a sender's sound may run ahead of real time: as much as the queue holds.
constexpr Seconds kLeadAtMost{5.0};
// How often the reader thread looks at the time while nothing arrives.
constexpr int kPollMilliseconds = 50;
// The sound kept for the stream's reader at most; older sound is dropped.
constexpr size_t kQueueSamples = static_cast<size_t>(kLeadAtMost.count() * kSampleRate);
// The largest read(2) or datagram taken at once (a UDP datagram is at most 65507 bytes).
constexpr size_t kReceiveBytes = 65536;

std::string errno_text(int error) {
  return std::strerror(error);
}

// Samples at the input rate to the station's rate: libsoxr's streaming
// resampler, or nothing when the input is at the station's rate already.
class Resampler {
 public:
  explicit Resampler(int rate) : ratio_(double(kSampleRate) / rate) {
    if (rate == kSampleRate) return;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    soxr_io_spec_t quiet_io = io;
    quiet_io.flags |= SOXR_NO_DITHER;  // silence stays exact zeros
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
    soxr_error_t error = nullptr;
    soxr_.reset(soxr_create(rate, kSampleRate, 1, &error, &quiet_io, &quality, nullptr));
    if (error || !soxr_)
      throw AudioError("cannot resample " + std::to_string(rate) + " Hz to " +
                       std::to_string(kSampleRate) + " Hz: " + soxr_strerror(error));
  }

  // Appends to `out` what `in` gives at the station's rate so far.
  void process(std::span<const int16_t> in, std::vector<int16_t>& out) {
    if (!soxr_) {
      out.insert(out.end(), in.begin(), in.end());
      return;
    }
    buffer_.resize(static_cast<size_t>(std::ceil(in.size() * ratio_)) + 64);
    size_t used = 0;
    while (true) {
      size_t in_done = 0;
      size_t out_done = 0;
      const soxr_error_t error = soxr_process(soxr_.get(), in.data() + used, in.size() - used,
                                              &in_done, buffer_.data(), buffer_.size(), &out_done);
      if (error) throw AudioError(std::string("resampling failed: ") + soxr_strerror(error));
      out.insert(out.end(), buffer_.begin(), buffer_.begin() + out_done);
      used += in_done;
      if (used >= in.size() && out_done < buffer_.size()) return;
    }
  }

  // Appends to `out` the sound the resampler still holds: the input has ended.
  void flush(std::vector<int16_t>& out) {
    if (!soxr_) return;
    buffer_.resize(1024);
    while (true) {
      size_t out_done = 0;
      const soxr_error_t error =
          soxr_process(soxr_.get(), nullptr, 0, nullptr, buffer_.data(), buffer_.size(), &out_done);
      if (error || out_done == 0) return;
      out.insert(out.end(), buffer_.begin(), buffer_.begin() + out_done);
    }
  }

 private:
  struct Delete {
    void operator()(soxr_t soxr) const { soxr_delete(soxr); }
  };
  double ratio_;
  std::unique_ptr<std::remove_pointer_t<soxr_t>, Delete> soxr_;
  std::vector<int16_t> buffer_;
};

// A UDP socket bound to the origin's address and port; throws AudioError naming them.
int bind_udp(const RawStreamOrigin& origin) {
  const std::string where = "UDP " + origin.address + ":" + std::to_string(origin.port);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(origin.port));
  if (inet_pton(AF_INET, origin.address.c_str(), &address.sin_addr) != 1)
    throw AudioError("cannot receive audio on " + where + ": not an IPv4 address");
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw AudioError("cannot receive audio on " + where + ": " + errno_text(errno));
  // No SO_REUSEADDR: a port another program (or another receiver) uses is an error here.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    close(fd);
    throw AudioError("cannot receive audio on " + where + ": " + errno_text(error));
  }
  return fd;
}

// One open stream: a thread receives, converts and resamples the sound into a
// bounded queue that read() takes from.
class RawStreamInput : public RecordingStream {
 public:
  // `fd`: standard input (not owned) or the bound UDP socket (owned).
  RawStreamInput(const RawStreamOrigin& origin, int fd, std::shared_ptr<RawStreamShared> shared)
      : origin_(origin), fd_(fd), shared_(std::move(shared)), resampler_(origin.rate) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0)
      throw AudioError("cannot start reading " + origin_.text() + ": " + errno_text(errno));
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      close(wake_fd_);
      throw AudioError("cannot start reading " + origin_.text() + ": " + e.what());
    }
  }

  ~RawStreamInput() override {
    const uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    close(wake_fd_);
    if (udp()) close(fd_);
    MutexLock lock(shared_->mutex);
    shared_->open = false;
  }

  RawStreamInput(const RawStreamInput&) = delete;
  RawStreamInput& operator=(const RawStreamInput&) = delete;

  int channels() const override { return 1; }

  void read(int16_t* out, size_t frames) override {
    // In parts the queue can hold, so that a long read is never waiting for
    // more than the queue keeps.
    while (frames > 0) {
      const size_t part = std::min(frames, kQueueSamples / 2);
      read_part(out, part);
      out += part;
      frames -= part;
    }
    report_overflows();
  }

  long long take_overflows() override {
    MutexLock lock(mutex_);
    return std::exchange(overflows_, 0);
  }

  void write(const int16_t*, size_t) override {}

  void stop() override {
    MutexLock lock(mutex_);
    stopped_ = true;
    queue_.clear();
  }

  void start() override {
    MutexLock lock(mutex_);
    stopped_ = false;
    restarted_ = true;
    queue_.clear();
  }

 private:
  bool udp() const { return origin_.source == RawStreamOrigin::Source::udp; }

  void read_part(int16_t* out, size_t frames) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (queue_.size() < frames && !failure_ && !stopped_) changed_.wait(mutex_);
    if (stopped_) throw AudioError(origin_.text() + ": reading a stopped stream");
    const size_t available = std::min(frames, queue_.size());
    if (available == 0) throw AudioError(*failure_);
    // The input is lost: what is left is heard, the rest of the read is silence.
    std::copy_n(queue_.begin(), available, out);
    std::fill(out + available, out + frames, int16_t{0});
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(available));
  }

  // Hands sound at the station's rate to the reader, dropping the oldest
  // beyond the queue's bound (one overflow).
  void deliver(std::vector<int16_t>& samples) EXCLUDES(mutex_) {
    if (samples.empty()) return;
    MutexLock lock(mutex_);
    if (!stopped_) {
      queue_.insert(queue_.end(), samples.begin(), samples.end());
      if (queue_.size() > kQueueSamples) {
        queue_.erase(queue_.begin(),
                     queue_.begin() + static_cast<std::ptrdiff_t>(queue_.size() - kQueueSamples));
        ++overflows_;
        ++unreported_overflows_;
      }
      changed_.notify_all();
    }
    samples.clear();
  }

  // Logs the overflows, at most once a minute.
  void report_overflows() EXCLUDES(mutex_) {
    long long overflows = 0;
    {
      MutexLock lock(mutex_);
      const auto now = SteadyClock::now();
      if (unreported_overflows_ == 0 || now < next_overflow_report_) return;
      overflows = std::exchange(unreported_overflows_, 0);
      next_overflow_report_ = now + std::chrono::minutes(1);
    }
    print("Audio input overflow - sound was lost (" + std::to_string(overflows) +
          " times since the last report; " + origin_.text() + " sends faster than it is read)");
  }

  // The input is lost: reads fail with `why` once the queue is empty.
  void fail(const std::string& why) EXCLUDES(mutex_) {
    if (!udp()) {
      MutexLock lock(shared_->mutex);
      shared_->stdin_lost = why;
    }
    MutexLock lock(mutex_);
    failure_ = why;
    changed_.notify_all();
  }

  // The reader thread.
  void run() {
    std::optional<uint8_t> odd_byte;
    if (!udp()) {
      MutexLock lock(shared_->mutex);
      odd_byte = std::exchange(shared_->stdin_odd_byte, std::nullopt);
    }
    try {
      receive_until_closed(odd_byte);
    } catch (const std::exception& e) {
      fail(e.what());
    }
    if (!udp()) {
      MutexLock lock(shared_->mutex);
      shared_->stdin_odd_byte = odd_byte;
    }
  }

  void receive_until_closed(std::optional<uint8_t>& odd_byte) {
    std::vector<uint8_t> bytes(kReceiveBytes + 1);
    std::vector<int16_t> samples;
    std::vector<int16_t> resampled;
    // The sound received (or silence heard) covers real time up to `covered_to`;
    // `silent` once silence is being heard, until sound comes again.
    auto covered_to = SteadyClock::now();
    bool silent = false;
    const auto lasting = [this](size_t samples) {
      return std::chrono::duration_cast<SteadyClock::duration>(
          Seconds(double(samples) / origin_.rate));
    };

    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int ready = poll(fds, 2, kPollMilliseconds);
      if (ready < 0 && errno != EINTR)
        throw AudioError("waiting for " + source_name() + ": " + errno_text(errno));
      if (ready > 0 && fds[1].revents != 0) return;  // the stream is closing
      {
        MutexLock lock(mutex_);
        if (std::exchange(restarted_, false)) {
          covered_to = SteadyClock::now();
          silent = false;
        }
      }

      if (ready > 0 && fds[0].revents != 0) {
        if (fds[0].revents & POLLNVAL) throw AudioError(source_name() + " is not open");
        size_t have = 0;
        if (odd_byte) bytes[have++] = *std::exchange(odd_byte, std::nullopt);
        const ssize_t got = udp() ? recv(fd_, bytes.data(), kReceiveBytes, 0)
                                  : ::read(fd_, bytes.data() + have, kReceiveBytes);
        if (got < 0) {
          const int error = errno;
          if (have > 0) odd_byte = bytes[0];
          if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) continue;
          throw AudioError("reading " + source_name() + " failed: " + errno_text(error));
        }
        if (got == 0 && !udp()) {  // an empty datagram is nothing; an empty read is the end
          if (have > 0) odd_byte = bytes[0];
          resampler_.flush(resampled);
          deliver(resampled);
          throw AudioError("standard input ended (" + origin_.text() +
                           "): the program feeding it has stopped");
        }
        have += static_cast<size_t>(got);
        // A datagram's odd last byte is dropped; on standard input it begins the next sample.
        if (have % 2 == 1) {
          if (!udp()) odd_byte = bytes[have - 1];
          --have;
        }
        samples.resize(have / 2);
        for (size_t i = 0; i < samples.size(); ++i)
          samples[i] =
              static_cast<int16_t>(uint16_t(bytes[2 * i]) | uint16_t(bytes[2 * i + 1]) << 8);
        resampler_.process(samples, resampled);
        deliver(resampled);
        // Sound sent in chunks covers the time until the next chunk; sound sent
        // faster than real time covers time ahead (as far as the queue goes).
        const auto now = SteadyClock::now();
        covered_to = std::min(std::max(covered_to, now) + lasting(samples.size()),
                              now + std::chrono::duration_cast<SteadyClock::duration>(kLeadAtMost));
        silent = false;
        continue;
      }

      // Nothing came for a while: silence for the time that has passed.
      const auto now = SteadyClock::now();
      if (now <= covered_to || (!silent && now - covered_to < kSilentAfter)) continue;
      silent = true;
      const auto count = static_cast<size_t>(Seconds(now - covered_to).count() * origin_.rate);
      if (count == 0) continue;
      samples.assign(count, 0);
      resampler_.process(samples, resampled);
      deliver(resampled);
      covered_to += lasting(count);
    }
  }

  std::string source_name() const {
    return udp() ? "UDP " + origin_.address + ":" + std::to_string(origin_.port) : "standard input";
  }

  const RawStreamOrigin origin_;
  const int fd_;
  const std::shared_ptr<RawStreamShared> shared_;
  Resampler resampler_;  // the reader thread's only
  int wake_fd_ = -1;     // written to stop the reader thread

  Mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<int16_t> queue_ GUARDED_BY(mutex_);
  long long overflows_ GUARDED_BY(mutex_) = 0;  // since the last take_overflows()
  long long unreported_overflows_ GUARDED_BY(mutex_) = 0;
  SteadyClock::time_point next_overflow_report_ GUARDED_BY(mutex_);
  std::optional<std::string> failure_ GUARDED_BY(mutex_);
  bool stopped_ GUARDED_BY(mutex_) = false;
  bool restarted_ GUARDED_BY(mutex_) = false;  // started again: silence counts from now
  std::thread thread_;
};

}  // namespace

RawStreamBackend::RawStreamBackend(RawStreamOrigin origin, int stdin_fd)
    : origin_(std::move(origin)),
      stdin_fd_(stdin_fd),
      shared_(std::make_shared<RawStreamShared>()) {}

RawStreamBackend::~RawStreamBackend() = default;

std::unique_ptr<AudioInput> RawStreamBackend::open_input(int channels) {
  return open_recording(channels, kBlockFrames);
}

std::unique_ptr<RecordingStream> RawStreamBackend::open_recording(int channels, unsigned long) {
  if (channels != 1)
    throw AudioError(origin_.text() + " is mono: it is read with 1 channel, not " +
                     std::to_string(channels));
  if (origin_.rate < 1000 || origin_.rate > 1000000)
    throw AudioError(origin_.text() + ": " + std::to_string(origin_.rate) +
                     " Hz is not a sample rate");
  {
    MutexLock lock(shared_->mutex);
    if (shared_->open)
      throw AudioError(origin_.text() + " is already being read by another stream");
    if (origin_.source == RawStreamOrigin::Source::standard_input && !shared_->stdin_lost.empty())
      throw AudioError(shared_->stdin_lost + "; it cannot be read again");
    shared_->open = true;
  }
  try {
    if (origin_.source == RawStreamOrigin::Source::standard_input)
      return std::make_unique<RawStreamInput>(origin_, stdin_fd_, shared_);
    const int socket = bind_udp(origin_);
    try {
      return std::make_unique<RawStreamInput>(origin_, socket, shared_);
    } catch (...) {
      close(socket);
      throw;
    }
  } catch (...) {
    MutexLock lock(shared_->mutex);
    shared_->open = false;
    throw;
  }
}

}  // namespace halvik
