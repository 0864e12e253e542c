/*
 * Wraps PortAudio for the station: a library handle, listing of the devices of host API 0, and a
 * blocking stream that polls for room before each read or write. PortAudioLibrary initialises and
 * terminates the library under one process-wide mutex that also guards stream open, start, stop
 * and close. Each PortAudioStream holds a shared_ptr to its library, so the library outlives the
 * stream's close in its destructor; PortAudioBackend creates one library that all its streams
 * share. read and write move frames in chunks sized by wait_for_room, which counts overflows,
 * sleeps between polls and throws after a stall.
 */
#include "detect/portaudio_backend.h"

#include <portaudio.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "app/logger.h"
#include "app/station.h"

namespace halvik {

namespace {

// PortAudio's start, termination, and the opening and closing of streams are
// not safe to run on several threads at once; alert workers open their streams
// while the main loop may reopen its own.
std::mutex& library_mutex() {
  // A function-local static is built on first use, so it exists before any library or stream
  // touches it.
  static std::mutex m;
  return m;
}

std::string error_text(PaError error) {
  std::string text = Pa_GetErrorText(error);
  // Host-specific detail is appended only for unanticipated host errors, and only when the library
  // has some.
  if (error == paUnanticipatedHostError) {
    if (const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo(); info && info->errorText)
      text += std::string(": ") + info->errorText;
  }
  return text;
}

[[noreturn]] void fail(std::string_view what, PaError error) {
  throw AudioError(std::string(what) + ": " + error_text(error));
}

PaStream* pa(void* stream) {
  return static_cast<PaStream*>(stream);
}

// The global device index of device number `number` of host API 0.
PaDeviceIndex device_index(int number) {
  // A number outside host API 0's devices gives a negative index, turned into an AudioError.
  PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(0, number);
  if (index < 0) throw AudioError("no audio device number " + std::to_string(number));
  return index;
}

}  // namespace

PortAudioLibrary::PortAudioLibrary() {
  std::lock_guard lock(library_mutex());
  if (PaError e = Pa_Initialize(); e != paNoError) fail("cannot start the audio library", e);
}

PortAudioLibrary::~PortAudioLibrary() {
  std::lock_guard lock(library_mutex());
  Pa_Terminate();
}

std::vector<DeviceInfo> list_portaudio_devices() {
  // The library object is built before the lock is taken, because its constructor takes the same
  // non-recursive mutex.
  PortAudioLibrary library;
  std::lock_guard lock(library_mutex());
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

AudioFailure select_portaudio_devices(Station& station) {
  // select_audio_devices is given the lister to call for the device list.
  return select_audio_devices(station, list_portaudio_devices);
}

PortAudioStream::PortAudioStream(std::shared_ptr<PortAudioLibrary> library,
                                 const PortAudioStreamOptions& options, Clock& clock)
    : library_(std::move(library)), options_(options), clock_(clock) {
  std::lock_guard lock(library_mutex());
  PaStreamParameters input{};
  PaStreamParameters output{};
  // A negative device number leaves that direction out: its parameters are passed as null to
  // Pa_OpenStream.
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
  PaStream* stream = nullptr;
  // No callback is given, so the stream uses the blocking read and write calls below.
  PaError e = Pa_OpenStream(&stream, options.input_device >= 0 ? &input : nullptr,
                            options.output_device >= 0 ? &output : nullptr, kSampleRate,
                            options.frames_per_buffer, paClipOff, nullptr, nullptr);
  if (e != paNoError) fail("cannot open the audio stream", e);
  if (e = Pa_StartStream(stream); e != paNoError) {
    // The stream is closed when it cannot start, and stream_ is set only on success, so a throwing
    // constructor leaves nothing open.
    Pa_CloseStream(stream);
    fail("cannot start the audio stream", e);
  }
  stream_ = stream;
}

PortAudioStream::~PortAudioStream() {
  std::lock_guard lock(library_mutex());
  // Abort discards queued frames rather than waiting for them to play.
  Pa_AbortStream(pa(stream_));
  Pa_CloseStream(pa(stream_));
}

// Every overflow is counted, but a report prints at most once per 60 s of clock time: with the
// last report at 100 s, an overflow at 130 s is only counted and one at 161 s prints the total and
// resets it.
void PortAudioStream::note_overflow() {
  ++overflows_;
  double now = clock_.now();
  if (now - last_overflow_report_ < 60) return;
  print("Audio input overflow - sound was lost (" + std::to_string(overflows_) +
        " times since the last report)");
  overflows_ = 0;
  last_overflow_report_ = now;
}

size_t PortAudioStream::wait_for_room(bool input, size_t wanted, double& last_progress) {
  while (true) {
    // Returns as soon as frames or room are available, capped at `wanted`; an overflow or
    // underflow counts as none available, and any other negative value throws.
    signed long available =
        input ? Pa_GetStreamReadAvailable(pa(stream_)) : Pa_GetStreamWriteAvailable(pa(stream_));
    if (available == paInputOverflowed) {
      note_overflow();
      available = 0;
    } else if (available == paOutputUnderflowed) {
      available = 0;
    } else if (available < 0) {
      fail(input ? "audio input failed" : "audio output failed", static_cast<PaError>(available));
    }
    if (available > 0) return std::min(static_cast<size_t>(available), wanted);
    // The timeout runs from the last chunk moved, since callers reset last_progress after each
    // one.
    if (clock_.now() - last_progress > options_.stall_timeout)
      throw AudioError(std::string(input ? "no sound from the audio input device"
                                         : "the audio output device takes no sound") +
                       " for " + std::to_string(static_cast<int>(options_.stall_timeout)) + " s");
    // Sleep about as long as the frames take to arrive (or to play), in short steps.
    clock_.sleep(std::clamp(static_cast<double>(wanted) / kSampleRate, 0.005, 0.1));
  }
}

void PortAudioStream::read(int16_t* out, size_t frames) {
  double last_progress = clock_.now();
  for (size_t done = 0; done < frames;) {
    const size_t n = wait_for_room(true, frames - done, last_progress);
    // Buffers are interleaved, so `done` frames are `done * channels` samples in.
    PaError e = Pa_ReadStream(pa(stream_), out + done * options_.channels, n);
    // An overflow is counted and the frames read are kept.
    if (e == paInputOverflowed)
      note_overflow();
    else if (e != paNoError)
      fail("audio input failed", e);
    done += n;
    last_progress = clock_.now();
  }
}

void PortAudioStream::write(const int16_t* in, size_t frames) {
  double last_progress = clock_.now();
  for (size_t done = 0; done < frames;) {
    const size_t n = wait_for_room(false, frames - done, last_progress);
    PaError e = Pa_WriteStream(pa(stream_), in + done * options_.channels, n);
    // An underflow means sound was missed at the output and is not treated as a failure.
    if (e != paNoError && e != paOutputUnderflowed) fail("audio output failed", e);
    done += n;
    last_progress = clock_.now();
  }
}

void PortAudioStream::stop() {
  std::lock_guard lock(library_mutex());
  // Stopping a stream that is already stopped is not an error.
  if (PaError e = Pa_StopStream(pa(stream_)); e != paNoError && e != paStreamIsStopped)
    fail("cannot stop the audio stream", e);
}

void PortAudioStream::start() {
  std::lock_guard lock(library_mutex());
  // Starting a stream that is already running is not an error.
  if (PaError e = Pa_StartStream(pa(stream_)); e != paNoError && e != paStreamIsNotStopped)
    fail("cannot start the audio stream", e);
}

PortAudioBackend::PortAudioBackend(const AudioDevices& devices, Clock& clock)
    : library_(std::make_shared<PortAudioLibrary>()), devices_(devices), clock_(clock) {}

std::unique_ptr<AudioInput> PortAudioBackend::open_input(int channels) {
  PortAudioStreamOptions options;
  // Only the input device is set; the other options keep their defaults.
  options.input_device = devices_.input_device;
  options.channels = channels;
  return std::make_unique<PortAudioStream>(library_, options, clock_);
}

}  // namespace halvik
