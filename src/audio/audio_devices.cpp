/*
 * Turns the device list into the GUI's name lists and maps, picks the input and output device
 * numbers, and builds the failure texts. choose_devices runs device_pass for "pulse" and, if that
 * finds no input, again for "default". Each pass rebuilds the lists, with take_device recording
 * any match. The inverse maps then let correct repair configured numbers before the chosen numbers
 * are stored.
 */
#include "audio/audio_devices.h"

#include <exception>
#include <limits>

#include "base/logger.h"

namespace halvik {

namespace {

constexpr std::string_view kTroubleLine1 =
    "Halvik had trouble finding or accessing an audio device on your system.";
constexpr std::string_view kTroubleLine2 =
    "You may need to plug a speaker and/or line input into your PC in order for the system to "
    "activate the audio device.";

AudioFailureText missing_device_text(std::string_view direction) {
  std::string first = "No audio " + std::string(direction) + " devices found.";
  std::string second =
      "If using onboard sound card, try plugging an audio cable into the input and output.";
  return {first + "\n" + second + "\nHalvik will now exit",
          first + " " + second + "  Halvik will now exit"};
}

// Only the printed line carries the prefix; the window text is the same for every prefix.
AudioFailureText trouble_text(std::string_view prefix) {
  std::string window =
      std::string(kTroubleLine1) + "\n" + std::string(kTroubleLine2) + "\nHalvik will now exit.";
  std::string line = std::string(prefix) + std::string(kTroubleLine1) + "  " +
                     std::string(kTroubleLine2) + " Halvik will now exit.";
  return {window, line};
}

// One pass over the devices looking for `wanted`; fills the lists and maps.
// Returns whether an input / output device of that name was found.
struct PassResult {
  bool input_chosen = false;
  bool output_chosen = false;
};

// One direction of a pass: the names, the name map, the device number in use
// and the configured number of input or output.
struct Direction {
  const char* name;
  int DeviceInfo::*channels;
  std::vector<std::string>& devices;
  std::map<std::string, int>& indices;
  std::atomic<int>& device;
  long long& configured;
};

// Lists `device` (number `number`) in `d`; true when it has the wanted name.
bool take_device(const DeviceInfo& device, int number, std::string_view wanted, Direction& d) {
  // A device without channels in this direction stays out of its list and map, so correct() treats
  // its number as invalid.
  if (device.*d.channels <= 0) return false;
  d.devices.push_back(device.name);
  d.indices[device.name] = number;
  // Every device with the wanted name is taken, so the last one in the list ends up in `device`
  // and `configured`.
  if (device.name != wanted) return false;
  d.device = number;
  d.configured = number;
  print(device.name + " selected as audio " + d.name + " device");
  return true;
}

PassResult device_pass(const std::vector<DeviceInfo>& devices, std::string_view wanted,
                       long long& input_device_index, long long& output_device_index,
                       AudioDevices& out) {
  Direction input{"input",           &DeviceInfo::max_input_channels,
                  out.input_devices, out.input_device_indices,
                  out.input_device,  input_device_index};
  Direction output{"output",           &DeviceInfo::max_output_channels,
                   out.output_devices, out.output_device_indices,
                   out.output_device,  output_device_index};
  PassResult result;
  // Clearing first lets a second pass rebuild the lists instead of appending duplicates.
  for (Direction* d : {&input, &output}) {
    d->devices.clear();
    d->indices.clear();
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    const int number = static_cast<int>(i);
    // take_device comes before the || so it runs for every device even after a match; reversed,
    // short-circuiting would leave later devices off the lists.
    result.input_chosen = take_device(devices[i], number, wanted, input) || result.input_chosen;
    result.output_chosen = take_device(devices[i], number, wanted, output) || result.output_chosen;
  }
  return result;
}

// Built from the name map, so of two devices sharing a name only the later number appears; e.g.
// input "A" at 0 and 2 gives {2: "A"}.
std::map<int, std::string> inverse(const std::map<std::string, int>& indices) {
  std::map<int, std::string> inv;
  for (const auto& [name, number] : indices) inv[number] = name;
  return inv;
}

// A configured number that names no device of the direction becomes the lowest valid one.
void correct(long long& index, const std::map<int, std::string>& valid) {
  if (valid.empty()) return;
  // The range test comes before the cast so an out-of-range value is not narrowed into a valid
  // one; e.g. 99 with valid numbers {1, 3} becomes 1.
  if (index < std::numeric_limits<int>::min() || index > std::numeric_limits<int>::max() ||
      !valid.contains(static_cast<int>(index)))
    index = valid.begin()->first;
}

}  // namespace

AudioFailureText audio_failure_text(AudioFailure failure) {
  switch (failure) {
    case AudioFailure::none:
      return {};
    case AudioFailure::no_input_device:
      return missing_device_text("input");
    case AudioFailure::no_output_device:
      return missing_device_text("output");
    case AudioFailure::device_access:
      return trouble_text("");
    case AudioFailure::stream_open:
      return trouble_text(std::string(kAudioErrorTitle) + " - ");
  }
  return {};
}

AudioFailure choose_devices(const std::vector<DeviceInfo>& devices, long long& input_device_index,
                            long long& output_device_index, AudioDevices& out) {
  PassResult first = device_pass(devices, "pulse", input_device_index, output_device_index, out);
  bool input_chosen = first.input_chosen;
  bool output_chosen = first.output_chosen;
  // Without a "pulse" input the "default" pass runs; it also sets the output again when a
  // "default" output exists, while output_chosen keeps a "pulse" output found first.
  if (!input_chosen) {
    PassResult second =
        device_pass(devices, "default", input_device_index, output_device_index, out);
    input_chosen = second.input_chosen;
    output_chosen = output_chosen || second.output_chosen;
  }
  out.inv_input_device_indices = inverse(out.input_device_indices);
  out.inv_output_device_indices = inverse(out.output_device_indices);

  // Input is checked first, so an empty device list reports no input device.
  if (out.input_devices.empty()) return AudioFailure::no_input_device;
  if (out.output_devices.empty()) return AudioFailure::no_output_device;

  correct(input_device_index, out.inv_input_device_indices);
  correct(output_device_index, out.inv_output_device_indices);

  // An output chosen by name already wrote its number into output_device_index, and correct keeps
  // a valid number, so overwriting output_device here keeps that choice.
  if (!input_chosen) {
    print("using audio device from config.cfg");
    out.input_device = static_cast<int>(input_device_index);
    out.output_device = static_cast<int>(output_device_index);
  } else if (!output_chosen) {
    out.output_device = static_cast<int>(output_device_index);
  }
  return AudioFailure::none;
}

}  // namespace halvik
