#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "audio/audio_devices.h"
#include "audio/audio_input.h"
#include "audio/record.h"
#include "base/clock.h"

namespace halvik {

// The PortAudio library, started for as long as an instance lives. Instances
// nest: the library is terminated when the last one goes, so a stream that
// holds its instance keeps working when another instance replaces it.
class PortAudioLibrary {
 public:
  PortAudioLibrary();  // throws AudioError when the library cannot start
  ~PortAudioLibrary();
  PortAudioLibrary(const PortAudioLibrary&) = delete;
  PortAudioLibrary& operator=(const PortAudioLibrary&) = delete;
};

// The devices of host API 0 in device-number order, read on a library instance
// of its own. Throws AudioError when the library or a device cannot be queried.
std::vector<DeviceInfo> list_portaudio_devices();

struct PortAudioStreamOptions {
  int input_device = -1;   // device number; -1 for no input side
  int output_device = -1;  // device number; -1 for no output side
  int channels = 1;
  unsigned long frames_per_buffer = kBlockFrames;
  // Requested latencies: generous, so that a busy moment of the reader does not
  // overflow the input and playback does not run dry.
  double input_latency = 0.5;
  double output_latency = 1.0;
  // A read or write that makes no progress for this long fails (a device that
  // hangs instead of reporting an error must not stall the reader).
  double stall_timeout = 5.0;
};

// A blocking stream of 16-bit samples at 11025 Hz on devices of host API 0,
// running from the moment it is opened until it is destroyed. The library
// calls run on a thread of the stream's own with time limits, so no call
// holds up the caller for ever, even when the audio library hangs.
class PortAudioStream : public RecordingStream {
 public:
  // Opens and starts the stream; throws AudioError.
  PortAudioStream(std::shared_ptr<PortAudioLibrary> library, const PortAudioStreamOptions& options,
                  Clock& clock);
  ~PortAudioStream() override;
  PortAudioStream(const PortAudioStream&) = delete;
  PortAudioStream& operator=(const PortAudioStream&) = delete;

  int channels() const override { return options_.channels; }
  // Blocks until `frames` frames are read. An input overflow (sound lost
  // because the reader came late) is logged at most once a minute and is not
  // a failure; a device error, a stall or a hang is (AudioError).
  void read(int16_t* out, size_t frames) override;
  long long take_overflows() override { return std::exchange(counted_overflows_, 0); }
  // Blocks until `frames` frames are handed to the output; an underflow is not a failure.
  void write(const int16_t* in, size_t frames) override;
  void stop() override;
  void start() override;

 private:
  struct Worker;
  void release();
  double call_timeout(size_t frames) const;
  void report_overflows();

  PortAudioStreamOptions options_;
  Clock& clock_;
  std::shared_ptr<Worker> worker_;
  long long overflows_ = 0;          // since the last log line
  long long counted_overflows_ = 0;  // since the last take_overflows()
  double last_overflow_report_ = -1e300;
};

// The sound card as the station's audio source: input streams on the current
// `input_device` of `devices` (or on `fixed_input`, the device of one
// receiver, whatever the station's choice), on one library instance held for
// the backend's life.
class PortAudioBackend : public AudioBackend {
 public:
  // Throws AudioError.
  PortAudioBackend(const AudioDevices& devices, Clock& clock,
                   std::optional<int> fixed_input = std::nullopt);
  std::unique_ptr<AudioInput> open_input(int channels) override;
  // Input from the current `input_device`, output to the current `output_device`.
  std::unique_ptr<RecordingStream> open_recording(int channels,
                                                  unsigned long frames_per_buffer) override;
  const std::shared_ptr<PortAudioLibrary>& library() const { return library_; }

 private:
  std::shared_ptr<PortAudioLibrary> library_;
  const AudioDevices& devices_;
  Clock& clock_;
  std::optional<int> fixed_input_;

  int input_device() const { return fixed_input_ ? *fixed_input_ : devices_.input_device.load(); }
};

}  // namespace halvik
