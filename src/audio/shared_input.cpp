#include "audio/shared_input.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio_format.h"
#include "base/thread_safety.h"

namespace halvik {

namespace {

enum class Channel { mono = 0, left = 1, right = 2 };

Channel parse_channel(const std::string& name) {
  if (name == "mono") return Channel::mono;
  if (name == "left") return Channel::left;
  if (name == "right") return Channel::right;
  throw std::invalid_argument("a shared audio input has no channel \"" + name +
                              "\" (mono, left or right)");
}

constexpr size_t kQueueFrames = static_cast<size_t>(SharedInput::kQueueSeconds * kSampleRate);

// The sound waiting for one reader stream: a ring holding the newest
// kQueueFrames frames (one channel), filled by the pump, emptied by the reader.
class ReaderQueue {
 public:
  explicit ReaderQueue(Channel channel) : channel_(channel), ring_(kQueueFrames) {}
  ReaderQueue(const ReaderQueue&) = delete;
  ReaderQueue& operator=(const ReaderQueue&) = delete;

  Channel channel() const { return channel_; }

  // Appends one pump block (at most kQueueFrames samples), dropping the
  // oldest sound when the ring is full; `inner_overflows` are the inner
  // stream's overflows reported with the block.
  void push(std::span<const int16_t> samples, long long inner_overflows) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      overflows_ += inner_overflows;
      if (stopped_ || failure_) return;
      const size_t capacity = ring_.size();
      const size_t n = std::min(samples.size(), capacity);
      samples = samples.last(n);
      if (size_ + n > capacity) {
        const size_t drop = size_ + n - capacity;
        head_ = (head_ + drop) % capacity;
        size_ -= drop;
        ++overflows_;
      }
      const size_t tail = (head_ + size_) % capacity;
      const size_t first = std::min(n, capacity - tail);
      std::copy_n(samples.begin(), first, ring_.begin() + tail);
      std::copy(samples.begin() + first, samples.end(), ring_.begin());
      size_ += n;
    }
    changed_.notify_all();
  }

  // The stream has ended with `message`: reads throw it once the queue holds
  // less than they ask for. The first failure stays.
  void fail(const std::string& message) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      if (!failure_) failure_ = message;
    }
    changed_.notify_all();
  }

  void read(int16_t* out, size_t frames) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const size_t capacity = ring_.size();
    if (frames > capacity)
      throw AudioError("a shared audio input reads at most " + std::to_string(capacity) +
                       " frames at once, not " + std::to_string(frames));
    for (;;) {
      if (stopped_) throw AudioError("read from a stopped audio stream");
      if (size_ >= frames) break;
      if (failure_) {
        head_ = size_ = 0;  // a remainder shorter than asked for goes with it
        throw AudioError(*failure_);
      }
      changed_.wait(mutex_);
    }
    const size_t first = std::min(frames, capacity - head_);
    std::copy_n(ring_.begin() + head_, first, out);
    std::copy_n(ring_.begin(), frames - first, out + first);
    head_ = (head_ + frames) % capacity;
    size_ -= frames;
  }

  long long take_overflows() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return std::exchange(overflows_, 0);
  }

  // Stopped, the queue is empty and takes nothing until started again.
  void stop() EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      stopped_ = true;
      head_ = size_ = 0;
    }
    changed_.notify_all();
  }
  void start() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    stopped_ = false;
  }

 private:
  const Channel channel_;
  Mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<int16_t> ring_ GUARDED_BY(mutex_);
  size_t head_ GUARDED_BY(mutex_) = 0;  // index of the oldest sample
  size_t size_ GUARDED_BY(mutex_) = 0;
  long long overflows_ GUARDED_BY(mutex_) = 0;
  bool stopped_ GUARDED_BY(mutex_) = false;
  std::optional<std::string> failure_ GUARDED_BY(mutex_);
};

// The channels of one block of the inner stream, each worked out when first
// asked for.
class BlockChannels {
 public:
  BlockChannels(int channels, size_t frames) : channels_(channels) {
    if (channels_ == 2)
      for (auto& view : views_) view.resize(frames);
  }

  void set(std::span<const int16_t> block) {
    block_ = block;
    ready_ = {false, false, false};
  }

  std::span<const int16_t> get(Channel channel) {
    if (channels_ == 1) return block_;
    auto& view = views_[static_cast<size_t>(channel)];
    if (!ready_[static_cast<size_t>(channel)]) {
      const int16_t* in = block_.data();
      for (size_t i = 0; i < view.size(); ++i, in += 2) {
        switch (channel) {
          case Channel::left:
            view[i] = in[0];
            break;
          case Channel::right:
            view[i] = in[1];
            break;
          case Channel::mono:
            view[i] = static_cast<int16_t>((int{in[0]} + int{in[1]}) / 2);
            break;
        }
      }
      ready_[static_cast<size_t>(channel)] = true;
    }
    return view;
  }

 private:
  int channels_;
  std::span<const int16_t> block_;
  std::array<std::vector<int16_t>, 3> views_;
  std::array<bool, 3> ready_{false, false, false};
};

}  // namespace

class SharedInput::Hub {
 public:
  Hub(std::shared_ptr<AudioBackend> inner, int channels)
      : inner_(std::move(inner)), channels_(channels) {}
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  ~Hub() { shut_down(); }

  // A new reader stream's queue, fed from now on; opens the inner stream and
  // starts the pump when no pump runs. Throws AudioError.
  std::shared_ptr<ReaderQueue> open(Channel channel) EXCLUDES(open_mutex_, mutex_) {
    auto queue = std::make_shared<ReaderQueue>(channel);
    MutexLock open_lock(open_mutex_);
    {
      MutexLock lock(mutex_);
      if (shut_) throw AudioError("the shared audio input is closed");
      if (pumping_) {
        queues_.push_back(queue);
        return queue;
      }
    }
    // No pump runs: none ever did, the last reader closed or the inner stream
    // failed. The thread of a failed one is done or about to be.
    if (pump_.joinable()) pump_.join();
    std::unique_ptr<AudioInput> input;
    try {
      input = inner_->open_input(channels_);
    } catch (const AudioError&) {
      throw;
    } catch (const std::exception& e) {
      throw AudioError(e.what());
    }
    if (!input || input->channels() != channels_)
      throw AudioError("the audio source gave no stream of " + std::to_string(channels_) +
                       " channel(s)");
    {
      MutexLock lock(mutex_);
      queues_.push_back(queue);
      pumping_ = true;
      stop_pump_ = false;
    }
    try {
      pump_ = std::thread(&Hub::pump, this, std::move(input));
    } catch (const std::system_error& e) {
      MutexLock lock(mutex_);
      queues_.clear();
      pumping_ = false;
      throw AudioError(std::string("cannot start the shared audio input: ") + e.what());
    }
    return queue;
  }

  // A reader stream is closed; the last one stops the pump and closes the
  // inner stream.
  void close(const ReaderQueue* queue) EXCLUDES(open_mutex_, mutex_) {
    MutexLock open_lock(open_mutex_);
    {
      MutexLock lock(mutex_);
      std::erase_if(queues_, [&](const auto& q) { return q.get() == queue; });
      if (!queues_.empty() || !pumping_) return;
      stop_pump_ = true;
    }
    pump_.join();
  }

  // Fails every reader stream open, stops the pump and takes no more opens.
  void shut_down() EXCLUDES(open_mutex_, mutex_) {
    MutexLock open_lock(open_mutex_);
    {
      MutexLock lock(mutex_);
      shut_ = true;
      stop_pump_ = true;
      for (const auto& queue : queues_) queue->fail("the shared audio input is closed");
      queues_.clear();
    }
    if (pump_.joinable()) pump_.join();
  }

 private:
  // The pump thread: reads `input` until stopped or failed, then closes it.
  void pump(std::unique_ptr<AudioInput> input) EXCLUDES(mutex_) {
    std::vector<int16_t> block(kPumpFrames * static_cast<size_t>(channels_));
    BlockChannels split(channels_, kPumpFrames);
    std::optional<std::string> failure;
    while (!stopping()) {
      long long overflows = 0;
      try {
        input->read(block.data(), kPumpFrames);
        overflows = input->take_overflows();
      } catch (const std::exception& e) {
        failure = e.what();
        break;
      } catch (...) {
        failure = "the audio input failed";
        break;
      }
      split.set(block);
      MutexLock lock(mutex_);
      for (const auto& queue : queues_) queue->push(split.get(queue->channel()), overflows);
    }
    // Closed before the readers hear of the failure, so a reopen finds the
    // device free.
    input.reset();
    MutexLock lock(mutex_);
    pumping_ = false;
    if (failure) {
      for (const auto& queue : queues_) queue->fail(*failure);
      queues_.clear();
    }
  }

  bool stopping() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return stop_pump_;
  }

  const std::shared_ptr<AudioBackend> inner_;
  const int channels_;
  // Serialises opening the inner stream and stopping the pump, which may
  // both take a while; taken before mutex_.
  Mutex open_mutex_;
  std::thread pump_ GUARDED_BY(open_mutex_);
  Mutex mutex_;
  // The queues of the reader streams the pump feeds: those opened since the
  // inner stream was, and not closed.
  std::vector<std::shared_ptr<ReaderQueue>> queues_ GUARDED_BY(mutex_);
  bool pumping_ GUARDED_BY(mutex_) = false;    // a pump runs and feeds queues_
  bool stop_pump_ GUARDED_BY(mutex_) = false;  // it is asked to end
  bool shut_ GUARDED_BY(mutex_) = false;       // the SharedInput is gone
};

namespace {

// One stream of a reader: its queue, and its place among the hub's streams
// until it is destroyed.
class ReaderStream : public RecordingStream {
 public:
  ReaderStream(std::shared_ptr<SharedInput::Hub> hub, std::shared_ptr<ReaderQueue> queue)
      : hub_(std::move(hub)), queue_(std::move(queue)) {}
  ~ReaderStream() override { hub_->close(queue_.get()); }
  ReaderStream(const ReaderStream&) = delete;
  ReaderStream& operator=(const ReaderStream&) = delete;

  int channels() const override { return 1; }
  void read(int16_t* out, size_t frames) override { queue_->read(out, frames); }
  long long take_overflows() override { return queue_->take_overflows(); }
  void write(const int16_t*, size_t) override {}
  void stop() override { queue_->stop(); }
  void start() override { queue_->start(); }

 private:
  std::shared_ptr<SharedInput::Hub> hub_;
  std::shared_ptr<ReaderQueue> queue_;
};

class SharedReader : public AudioBackend {
 public:
  SharedReader(std::shared_ptr<SharedInput::Hub> hub, Channel channel)
      : hub_(std::move(hub)), channel_(channel) {}

  std::unique_ptr<AudioInput> open_input(int channels) override {
    return open_recording(channels, kBlockFrames);
  }
  std::unique_ptr<RecordingStream> open_recording(int channels, unsigned long) override {
    if (channels != 1)
      throw AudioError("a shared audio input gives one channel per reader, not " +
                       std::to_string(channels));
    auto queue = hub_->open(channel_);
    try {
      return std::make_unique<ReaderStream>(hub_, queue);
    } catch (...) {
      hub_->close(queue.get());
      throw;
    }
  }

 private:
  std::shared_ptr<SharedInput::Hub> hub_;
  Channel channel_;
};

}  // namespace

SharedInput::SharedInput(std::shared_ptr<AudioBackend> inner, int channels) {
  if (!inner) throw std::invalid_argument("a shared audio input needs a source");
  if (channels != 1 && channels != 2)
    throw std::invalid_argument("a shared audio input has 1 or 2 channels, not " +
                                std::to_string(channels));
  hub_ = std::make_shared<Hub>(std::move(inner), channels);
}

SharedInput::~SharedInput() {
  hub_->shut_down();
}

std::shared_ptr<AudioBackend> SharedInput::reader(std::string channel) {
  return std::make_shared<SharedReader>(hub_, parse_channel(channel));
}

}  // namespace halvik
