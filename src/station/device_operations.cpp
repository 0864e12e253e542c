/*
 * Changes the audio devices from the GUI and chooses them at start-up, writing to station.settings
 * and station.devices. The GUI path stores the chosen number in the settings and in the atomic
 * device number, writes the settings to station.config_file, then reopens the detection stream
 * through start_audio_stream. Start-up lists the devices, lets choose_devices pick, and writes the
 * resulting numbers back into the settings.
 */
#include "station/device_operations.h"

#include <algorithm>
#include <exception>
#include <string>

#include "base/config.h"
#include "base/logger.h"
#include "station/detection_stream.h"
#include "station/station.h"

namespace halvik {

namespace {

// Shared steps of the two operations: the device of `names` called `value`
// becomes `device` and the configured number `index` of `Config`.
bool update_device(Station& station, std::string_view where, std::string_view value,
                   const std::vector<std::string>& names, const std::map<std::string, int>& indices,
                   std::atomic<int>& device, long long Config::*index) {
  // The name must be in the list and must also have an index; otherwise the settings and the
  // device number stay as they were, but the save and reopen below still run.
  if (std::find(names.begin(), names.end(), value) != names.end()) {
    if (auto it = indices.find(std::string(value)); it != indices.end()) {
      const int number = it->second;
      // The pointer-to-member `index` selects input_device_index or output_device_index, so one
      // body serves both operations.
      station.settings.update([&](Config& c) { c.*index = number; });
      device = number;
    }
  }
  // A failed write is only logged: the changed settings stay in memory for this run and the stream
  // is reopened regardless.
  try {
    station.config_file.write(*station.settings.get());
  } catch (const std::exception& e) {
    print_trace(where, e);
  }
  // The result reflects only the reopen, not the save or whether the name was found.
  return start_audio_stream(station);
}

}  // namespace

bool update_audio_input_device(Station& station, std::string_view value) {
  AudioDevices& d = station.devices;
  return update_device(station, "update_audio_input_device", value, d.input_devices,
                       d.input_device_indices, d.input_device, &Config::input_device_index);
}

bool update_audio_output_device(Station& station, std::string_view value) {
  AudioDevices& d = station.devices;
  return update_device(station, "update_audio_output_device", value, d.output_devices,
                       d.output_device_indices, d.output_device, &Config::output_device_index);
}

AudioFailure select_audio_devices(Station& station,
                                  const std::function<std::vector<DeviceInfo>()>& list_devices) {
  std::vector<DeviceInfo> devices;
  try {
    devices = list_devices();
  } catch (const std::exception& e) {
    // A throwing list_devices returns before the settings are touched.
    print_trace("select_audio_devices", e);
    return AudioFailure::device_access;
  }
  auto config = station.settings.get();
  long long input_index = config->input_device_index;
  long long output_index = config->output_device_index;
  // The configured numbers go into choose_devices and are written back to the settings afterwards,
  // whatever failure it returns.
  AudioFailure failure = choose_devices(devices, input_index, output_index, station.devices);
  station.settings.update([&](Config& c) {
    c.input_device_index = input_index;
    c.output_device_index = output_index;
  });
  return failure;
}

}  // namespace halvik
