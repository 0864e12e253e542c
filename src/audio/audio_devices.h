#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halvik {

// What the audio library tells about one device of its first host API.
struct DeviceInfo {
  std::string name;
  int max_input_channels = 0;
  int max_output_channels = 0;
};

// The sound devices: the name lists and maps the GUI shows, and the device
// numbers the streams are opened on. A device number is the position of a
// device among the devices of host API 0.
//
// The lists and maps are filled once at start-up. `input_device` and
// `output_device` change only through the device operations on the main loop's
// thread; alert workers read them when they open their recording streams.
struct AudioDevices {
  std::vector<std::string> input_devices;
  std::vector<std::string> output_devices;
  // Name to device number; of two devices with the same name the later wins.
  std::map<std::string, int> input_device_indices;
  std::map<std::string, int> output_device_indices;
  // Device number to name, the inverse of the maps above.
  std::map<int, std::string> inv_input_device_indices;
  std::map<int, std::string> inv_output_device_indices;

  std::atomic<int> input_device{0};
  std::atomic<int> output_device{0};
};

// Why the station cannot use the sound card; each has its own message.
enum class AudioFailure {
  none,
  no_input_device,   // no device with input channels
  no_output_device,  // no device with output channels
  device_access,     // listing or querying the devices failed
  stream_open,       // the detection stream cannot be opened
};

// Title of the error window for every audio failure.
inline constexpr std::string_view kAudioErrorTitle = "Audio Device Error";

struct AudioFailureText {
  std::string window_text;   // three lines for the error window
  std::string printed_line;  // the one line printed in no-display mode
};
// The texts of `failure` (empty for AudioFailure::none).
AudioFailureText audio_failure_text(AudioFailure failure);

// The start-up choice of devices over the device list `devices` of host API 0
// (position = device number). Prefers a device named "pulse", else one named
// "default", else the configured numbers `input_device_index` and
// `output_device_index`, which it may overwrite (with the chosen device, or
// with the lowest valid number when they do not name a device of the right
// direction). Prints what it chose. Fills `out` and returns
// AudioFailure::no_input_device / no_output_device when a direction has no
// device at all (the numbers then hold what the name search set).
AudioFailure choose_devices(const std::vector<DeviceInfo>& devices, long long& input_device_index,
                            long long& output_device_index, AudioDevices& out);

}  // namespace halvik
