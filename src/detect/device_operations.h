#pragma once

#include <string_view>

namespace halvik {

struct Station;

// GUI operations: choose the input (output) device by name, save the settings
// and reopen the detection stream. A name that is not in the device list keeps
// the device. A failed save is logged and the stream is reopened all the same.
// Return false when the stream cannot be reopened (see start_audio_stream).
[[nodiscard]] bool update_audio_input_device(Station& station, std::string_view value);
[[nodiscard]] bool update_audio_output_device(Station& station, std::string_view value);

}  // namespace halvik
