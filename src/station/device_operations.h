#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "audio/audio_devices.h"

namespace halvik {

struct Station;

// GUI operations: choose the input (output) device by name, save the settings
// and reopen the detection stream. A name that is not in the device list keeps
// the device. A failed save is logged and the stream is reopened all the same.
// Return false when the stream cannot be reopened (see start_audio_stream).
[[nodiscard]] bool update_audio_input_device(Station& station, std::string_view value);
[[nodiscard]] bool update_audio_output_device(Station& station, std::string_view value);

// Start-up stage of device selection on the station: lists the devices with
// `list_devices`, chooses as choose_devices does, stores the lists in
// `station.devices` and the numbers in the settings. A failure of
// `list_devices` prints its trace and gives AudioFailure::device_access. The
// caller shows the failure's text and ends the program.
AudioFailure select_audio_devices(Station& station,
                                  const std::function<std::vector<DeviceInfo>()>& list_devices);

}  // namespace halvik
