#include "audio/portaudio_backend.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/logger.h"

namespace halvik {

namespace {

using Seconds = std::chrono::duration<double>;

// PortAudio's start, termination, and the opening and closing of streams are
// not safe to run on several threads at once; alert workers open their streams
// while the main loop may reopen its own. Taken with a time limit, so that a
// call that hangs while holding it turns later calls into failures, not hangs.
std::timed_mutex& library_mutex() {
  static std::timed_mutex m;
  return m;
}

constexpr double kLibraryWait = 5.0;

std::unique_lock<std::timed_mutex> lock_library() {
  std::unique_lock lock(library_mutex(), std::defer_lock);
  if (!lock.try_lock_for(Seconds(kLibraryWait)))
    throw AudioError("the audio library is busy (a call hangs)");
  return lock;
}

std::string error_text(PaError error) {
  std::string text = Pa_GetErrorText(error);
  if (error == paUnanticipatedHostError) {
    if (const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo(); info && info->errorText)
      text += std::string(": ") + info->errorText;
  }
  return text;
}

[[noreturn]] void fail(std::string_view what, PaError error) {
  throw AudioError(std::string(what) + ": " + error_text(error));
}

// PortAudio probes every sound system it knows when it starts and when a
// stream opens. On a machine without the card or server each expects, ALSA
// and JACK print some twenty lines of their own ("cannot find card '0'",
// "jack server is not running or cannot be started") on the terminal, among
// the station's lines and meaning nothing to an operator. Their messages are
// dropped, and the probe never starts a JACK server. The station reports any
// device it cannot use in its own words.
void ignore_alsa_message(const char*, int, const char*, int, const char*, ...) {}
void ignore_jack_message(const char*) {}

void quiet_sound_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    snd_lib_error_set_handler(ignore_alsa_message);
    jack_set_error_function(ignore_jack_message);
    jack_set_info_function(ignore_jack_message);
    setenv("JACK_NO_START_SERVER", "1", 0);
  });
}

// The global device index of device number `number` of host API 0.
PaDeviceIndex device_index(int number) {
  PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(0, number);
  if (index < 0) throw AudioError("no audio device number " + std::to_string(number));
  return index;
}

}  // namespace

PortAudioLibrary::PortAudioLibrary() {
  auto lock = lock_library();
  quiet_sound_libraries();
  if (PaError e = Pa_Initialize(); e != paNoError) fail("cannot start the audio library", e);
}

PortAudioLibrary::~PortAudioLibrary() {
  std::unique_lock lock(library_mutex(), std::defer_lock);
  // A library that a hanging call keeps busy is left running.
  if (lock.try_lock_for(Seconds(kLibraryWait))) Pa_Terminate();
}

std::vector<DeviceInfo> list_portaudio_devices() {
  PortAudioLibrary library;
  auto lock = lock_library();
  const PaHostApiInfo* api = Pa_GetHostApiInfo(0);
  if (!api) throw AudioError("the audio library offers no host API");
  std::vector<DeviceInfo> devices;
  for (int i = 0; i < api->deviceCount; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device_index(i));
    if (!info) throw AudioError("cannot query audio device number " + std::to_string(i));
    devices.push_back(
        {info->name ? info->name : "", info->maxInputChannels, info->maxOutputChannels});
  }
  return devices;
}

// The stream's own thread and everything its calls touch. Every PortAudio call
// on the stream runs there while the caller waits with a time limit: a call
// that hangs inside the audio library or its sound server (a libpulse client
// can deadlock when its server dies mid-read) costs the caller a failure after
// the time limit, never its thread. A stream whose call hangs is given up: its
// thread and the library instance stay behind, and since the calls touch
// nothing but this worker, a call that returns late harms no one.
struct PortAudioStream::Worker {
  std::mutex mutex;
  std::condition_variable wake;
  std::function<void(Worker&)> task;
  bool pending = false;
  bool finished = false;
  bool stop = false;
  bool hung = false;
  std::exception_ptr error;

  std::shared_ptr<PortAudioLibrary> library;
  PortAudioStreamOptions options;
  PaStream* stream = nullptr;
  std::vector<int16_t> buffer;
  long long overflows = 0;

  void serve() {
    std::unique_lock lock(mutex);
    while (true) {
      wake.wait(lock, [&] { return pending || stop; });
      if (!pending) {
        // A stream given up while a call hung may have been opened, or still
        // be running, when that call came back late: close it, so it does not
        // hold the device and keep every later reopen from succeeding.
        lock.unlock();
        try {
          close();
        } catch (...) {
        }
        return;
      }
      auto job = std::move(task);
      pending = false;
      lock.unlock();
      std::exception_ptr failure;
      try {
        job(*this);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      error = failure;
      finished = true;
      wake.notify_all();
    }
  }

  // Runs `job` on the thread and waits at most `timeout` seconds for it;
  // rethrows what it throws.
  static void run(const std::shared_ptr<Worker>& w, std::function<void(Worker&)> job,
                  double timeout, std::string_view what) {
    std::unique_lock lock(w->mutex);
    if (w->hung) throw AudioError(std::string(what) + ": the audio stream hangs");
    w->task = std::move(job);
    w->pending = true;
    w->finished = false;
    w->wake.notify_all();
    if (!w->wake.wait_for(lock, Seconds(timeout), [&] { return w->finished; })) {
      w->hung = true;
      throw AudioError(std::string(what) + ": no answer from the audio library for " +
                       std::to_string(static_cast<int>(timeout)) + " s");
    }
    if (w->error) std::rethrow_exception(std::exchange(w->error, nullptr));
  }

  // Waits until the input has frames to read (or the output room to write) and
  // returns how many of `wanted` can go without blocking. Fails on a device
  // error or when nothing moved for the stall timeout.
  size_t wait_for_room(bool input, size_t wanted, std::chrono::steady_clock::time_point& progress) {
    while (true) {
      signed long available =
          input ? Pa_GetStreamReadAvailable(stream) : Pa_GetStreamWriteAvailable(stream);
      if (available == paInputOverflowed) {
        ++overflows;
        available = 0;
      } else if (available == paOutputUnderflowed) {
        available = 0;
      } else if (available < 0) {
        fail(input ? "audio input failed" : "audio output failed", static_cast<PaError>(available));
      }
      if (available > 0) return std::min(static_cast<size_t>(available), wanted);
      if (std::chrono::steady_clock::now() - progress > Seconds(options.stall_timeout))
        throw AudioError(std::string(input ? "no sound from the audio input device"
                                           : "the audio output device takes no sound") +
                         " for " + std::to_string(static_cast<int>(options.stall_timeout)) + " s");
      // Sleep about as long as the frames take to arrive (or to play), in short steps.
      std::this_thread::sleep_for(
          Seconds(std::clamp(static_cast<double>(wanted) / kSampleRate, 0.005, 0.1)));
    }
  }

  void read(size_t frames) {
    buffer.resize(frames * options.channels);
    auto progress = std::chrono::steady_clock::now();
    for (size_t done = 0; done < frames;) {
      const size_t n = wait_for_room(true, frames - done, progress);
      PaError e = Pa_ReadStream(stream, buffer.data() + done * options.channels, n);
      if (e == paInputOverflowed)
        ++overflows;
      else if (e != paNoError)
        fail("audio input failed", e);
      done += n;
      progress = std::chrono::steady_clock::now();
    }
  }

  void write(size_t frames) {
    auto progress = std::chrono::steady_clock::now();
    for (size_t done = 0; done < frames;) {
      const size_t n = wait_for_room(false, frames - done, progress);
      PaError e = Pa_WriteStream(stream, buffer.data() + done * options.channels, n);
      if (e != paNoError && e != paOutputUnderflowed) fail("audio output failed", e);
      done += n;
      progress = std::chrono::steady_clock::now();
    }
  }

  void open() {
    auto lock = lock_library();
    PaStreamParameters input{};
    PaStreamParameters output{};
    if (options.input_device >= 0) {
      input.device = device_index(options.input_device);
      input.channelCount = options.channels;
      input.sampleFormat = paInt16;
      input.suggestedLatency = options.input_latency;
    }
    if (options.output_device >= 0) {
      output.device = device_index(options.output_device);
      output.channelCount = options.channels;
      output.sampleFormat = paInt16;
      output.suggestedLatency = options.output_latency;
    }
    PaStream* opened = nullptr;
    PaError e = Pa_OpenStream(&opened, options.input_device >= 0 ? &input : nullptr,
                              options.output_device >= 0 ? &output : nullptr, kSampleRate,
                              options.frames_per_buffer, paClipOff, nullptr, nullptr);
    if (e != paNoError) fail("cannot open the audio stream", e);
    if (e = Pa_StartStream(opened); e != paNoError) {
      Pa_CloseStream(opened);
      fail("cannot start the audio stream", e);
    }
    stream = opened;
  }

  // Starts or stops the stream; doing what is already done is no failure.
  void run_state(bool running) {
    auto lock = lock_library();
    PaError e = running ? Pa_StartStream(stream) : Pa_StopStream(stream);
    if (e != paNoError && e != (running ? paStreamIsNotStopped : paStreamIsStopped))
      fail(running ? "cannot start the audio stream" : "cannot stop the audio stream", e);
  }

  void close() {
    if (!stream) return;
    auto lock = lock_library();
    Pa_AbortStream(stream);
    Pa_CloseStream(stream);
    stream = nullptr;
  }
};

namespace {
// Time limits for the calls on a stream's thread.
constexpr double kOpenTimeout = 15.0;
constexpr double kControlTimeout = 10.0;
}  // namespace

PortAudioStream::PortAudioStream(std::shared_ptr<PortAudioLibrary> library,
                                 const PortAudioStreamOptions& options, Clock& clock)
    : options_(options), clock_(clock), worker_(std::make_shared<Worker>()) {
  worker_->library = std::move(library);
  worker_->options = options;
  std::thread([w = worker_] { w->serve(); }).detach();
  try {
    Worker::run(
        worker_, [](Worker& w) { w.open(); }, kOpenTimeout, "opening the audio stream");
  } catch (...) {
    release();
    throw;
  }
}

PortAudioStream::~PortAudioStream() {
  try {
    Worker::run(
        worker_, [](Worker& w) { w.close(); }, kControlTimeout, "closing the audio stream");
  } catch (...) {
    // A stream that hangs is left to its thread.
  }
  release();
}

void PortAudioStream::release() {
  std::lock_guard lock(worker_->mutex);
  worker_->stop = true;
  worker_->wake.notify_all();
}

double PortAudioStream::call_timeout(size_t frames) const {
  return options_.stall_timeout + 2.0 + static_cast<double>(frames) / kSampleRate;
}

void PortAudioStream::report_overflows() {
  const long long overflows = std::exchange(worker_->overflows, 0);
  overflows_ += overflows;
  counted_overflows_ += overflows;
  if (overflows_ == 0) return;
  const double now = clock_.now();
  if (now - last_overflow_report_ < 60) return;
  print("Audio input overflow - sound was lost (" + std::to_string(overflows_) +
        " times since the last report)");
  overflows_ = 0;
  last_overflow_report_ = now;
}

void PortAudioStream::read(int16_t* out, size_t frames) {
  Worker::run(
      worker_, [frames](Worker& w) { w.read(frames); }, call_timeout(frames),
      "reading the audio input");
  std::copy_n(worker_->buffer.data(), frames * options_.channels, out);
  report_overflows();
}

void PortAudioStream::write(const int16_t* in, size_t frames) {
  // The sound travels inside the call: the stream's buffer is touched on its
  // own thread only, where an earlier call that hangs may still play from it.
  Worker::run(
      worker_,
      [sound = std::vector<int16_t>(in, in + frames * options_.channels),
       frames](Worker& w) mutable {
        w.buffer = std::move(sound);
        w.write(frames);
      },
      call_timeout(frames), "writing the audio output");
}

void PortAudioStream::stop() {
  Worker::run(
      worker_, [](Worker& w) { w.run_state(false); }, kControlTimeout, "stopping the audio stream");
}

void PortAudioStream::start() {
  Worker::run(
      worker_, [](Worker& w) { w.run_state(true); }, kControlTimeout, "starting the audio stream");
}

PortAudioBackend::PortAudioBackend(const AudioDevices& devices, Clock& clock,
                                   std::optional<int> fixed_input)
    : library_(std::make_shared<PortAudioLibrary>()),
      devices_(devices),
      clock_(clock),
      fixed_input_(fixed_input) {}

std::unique_ptr<AudioInput> PortAudioBackend::open_input(int channels) {
  PortAudioStreamOptions options;
  options.input_device = input_device();
  options.channels = channels;
  return std::make_unique<PortAudioStream>(library_, options, clock_);
}

std::unique_ptr<RecordingStream> PortAudioBackend::open_recording(int channels,
                                                                  unsigned long frames_per_buffer) {
  PortAudioStreamOptions options;
  options.input_device = input_device();
  options.output_device = devices_.output_device;
  options.channels = channels;
  options.frames_per_buffer = frames_per_buffer;
  return std::make_unique<PortAudioStream>(library_, options, clock_);
}

}  // namespace halvik
