/*
 * Tests choose_devices, which takes a list of audio devices plus the configured input and output
 * numbers and fills AudioDevices. A device named "pulse" is used first for each direction it
 * supports, then "default", and otherwise the configured numbers, which are corrected when they do
 * not name a device of that direction. The order of the log lines is checked, along with lines
 * that must not appear. audio_failure_text gives the window and printed messages for each failure.
 */
#include "audio/audio_devices.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

using test::CapturedLog;

// In these helpers the second field is non-zero only for input devices and the third only for
// output devices; both() supports either direction.
DeviceInfo in(std::string name) {
  return {std::move(name), 2, 0};
}
DeviceInfo out(std::string name) {
  return {std::move(name), 0, 2};
}
DeviceInfo both(std::string name) {
  return {std::move(name), 32, 32};
}

// One table row: the device list and configured numbers go in, then come the expected failure, the
// chosen devices, the numbers written back, and the log lines.
struct SelectionCase {
  const char* what;
  std::vector<DeviceInfo> devices;
  long long configured_input, configured_output;
  AudioFailure failure;
  int input_device, output_device;             // when no failure
  long long input_index, output_index;         // numbers afterwards
  std::vector<std::string> log_lines;          // in this order, each once
  std::vector<std::string> absent_lines = {};  // never printed
};

// Logged when the configured numbers are used instead of a device found by name.
const std::string kFromConfig = "using audio device from config.cfg";

// Worked case "neither ... corrected": input 1 is output-only HDMI, so it becomes 0, the first
// input device; output 7 is out of range, so it becomes 1, the first output device.
std::vector<SelectionCase> selection_cases() {
  return {
      {"pulse with both directions replaces the configured numbers",
       {both("HDA Intel PCH: ALC892 Analog (hw:0,0)"), both("pulse"), both("default")},
       0,
       0,
       AudioFailure::none,
       1,
       1,
       1,
       1,
       {"pulse selected as audio input device", "pulse selected as audio output device"},
       {kFromConfig, "default selected"}},
      {"without pulse, default is chosen",
       {both("HDA Intel PCH: ALC892 Analog (hw:0,0)"), both("default")},
       0,
       0,
       AudioFailure::none,
       1,
       1,
       1,
       1,
       {"default selected as audio input device", "default selected as audio output device"},
       {kFromConfig}},
      {"neither: configured numbers, corrected when they name no device of the direction",
       {in("USB Mic (hw:1,0)"), out("HDMI 0 (hw:0,3)"), both("Line (hw:2,0)")},
       1,
       7,
       AudioFailure::none,
       0,
       1,
       0,
       1,
       {kFromConfig}},
      {"neither: valid configured numbers stay",
       {in("USB Mic (hw:1,0)"), out("HDMI 0 (hw:0,3)"), both("Line (hw:2,0)")},
       2,
       2,
       AudioFailure::none,
       2,
       2,
       2,
       2,
       {kFromConfig}},
      {"output-only pulse and no default: configured numbers for both directions",
       {in("USB Mic (hw:1,0)"), out("pulse")},
       0,
       0,
       AudioFailure::none,
       0,
       1,
       0,
       1,
       {"pulse selected as audio output device", kFromConfig},
       {"pulse selected as audio input device"}},
      {"output-only pulse is overridden by a default device",
       {out("pulse"), both("default")},
       0,
       0,
       AudioFailure::none,
       1,
       1,
       1,
       1,
       {"pulse selected as audio output device", "default selected as audio input device",
        "default selected as audio output device"},
       {kFromConfig}},
      {"input-only pulse: output from the configured number, corrected, without a message",
       {in("pulse"), out("Speakers (hw:0,0)"), out("HDMI (hw:0,3)")},
       5,
       9,
       AudioFailure::none,
       0,
       1,
       0,
       1,
       {"pulse selected as audio input device"},
       {kFromConfig, "output device"}},
      {"two devices of one name: the later one counts, the earlier number is corrected",
       {in("USB Audio"), in("USB Audio"), out("Speakers")},
       0,
       2,
       AudioFailure::none,
       1,
       2,
       1,
       2,
       {kFromConfig}},
      {"no input device", {out("Speakers")}, 0, 0, AudioFailure::no_input_device, 0, 0, 0, 0, {}},
      {"no device at all", {}, 0, 0, AudioFailure::no_input_device, 0, 0, 0, 0, {}},
      {"no output device", {in("USB Mic")}, 0, 0, AudioFailure::no_output_device, 0, 0, 0, 0, {}},
  };
}

TEST(DeviceSelection, ChoosesByNameThenConfiguredNumbers) {
  for (const SelectionCase& c : selection_cases()) {
    SCOPED_TRACE(c.what);
    CapturedLog log;
    AudioDevices devices;
    // Copies are needed because choose_devices writes the corrected numbers back through these
    // references.
    long long input_index = c.configured_input, output_index = c.configured_output;
    ASSERT_EQ(choose_devices(c.devices, input_index, output_index, devices), c.failure);
    // On failure only the return value is checked.
    if (c.failure != AudioFailure::none) continue;
    EXPECT_EQ(devices.input_device, c.input_device);
    EXPECT_EQ(devices.output_device, c.output_device);
    EXPECT_EQ(input_index, c.input_index);
    EXPECT_EQ(output_index, c.output_index);
    const std::string text = log.text();
    // Each search starts where the previous line was found, so lines must appear in the listed
    // order; the count check makes sure each appears just once.
    size_t pos = 0;
    for (const std::string& line : c.log_lines) {
      EXPECT_EQ(log.count(line + "\n"), 1u) << line;
      size_t at = text.find(line + "\n", pos);
      EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line;
      if (at != std::string::npos) pos = at;
    }
    for (const std::string& line : c.absent_lines)
      EXPECT_EQ(text.find(line), std::string::npos) << line;
  }
}

// Device positions index the full list: USB Audio sits at 0 and 2, Line at 1, HDMI at 3.
TEST(DeviceSelection, ListsEveryDeviceOfEachDirectionWithMapsBothWays) {
  CapturedLog log;
  AudioDevices d;
  long long input_index = 0, output_index = 0;
  ASSERT_EQ(choose_devices({in("USB Audio"), both("Line"), in("USB Audio"), out("HDMI")},
                           input_index, output_index, d),
            AudioFailure::none);
  // The name lists keep duplicates in the order the devices were given.
  EXPECT_EQ(d.input_devices, (std::vector<std::string>{"USB Audio", "Line", "USB Audio"}));
  EXPECT_EQ(d.output_devices, (std::vector<std::string>{"Line", "HDMI"}));
  // The name-to-index maps keep the later index of a repeated name: USB Audio maps to 2, not 0.
  EXPECT_EQ(d.input_device_indices, (std::map<std::string, int>{{"USB Audio", 2}, {"Line", 1}}));
  EXPECT_EQ(d.output_device_indices, (std::map<std::string, int>{{"Line", 1}, {"HDMI", 3}}));
  // The reverse maps hold only the kept indices, so 0 does not appear.
  EXPECT_EQ(d.inv_input_device_indices,
            (std::map<int, std::string>{{1, "Line"}, {2, "USB Audio"}}));
  EXPECT_EQ(d.inv_output_device_indices, (std::map<int, std::string>{{1, "Line"}, {3, "HDMI"}}));
  // Device 0 is hidden behind the later device of its name: corrected to 1.
  EXPECT_EQ(input_index, 1);
  EXPECT_EQ(output_index, 1);
}

// The window text breaks lines with "\n", and the printed line joins them with spaces, sometimes
// two.
TEST(DeviceSelection, FailureTextsAreTheStationsOwn) {
  struct Case {
    AudioFailure failure;
    std::string window, line;
  };
  const std::string trouble1 =
      "Halvik had trouble finding or accessing an audio device on your system.";
  const std::string trouble2 =
      "You may need to plug a speaker and/or line input into your PC in order for the system to "
      "activate the audio device.";
  const Case cases[] = {
      {AudioFailure::no_input_device,
       "No audio input devices found.\nIf using onboard sound card, try plugging an audio cable "
       "into the input and output.\nHalvik will now exit",
       "No audio input devices found. If using onboard sound card, try plugging an audio cable "
       "into the input and output.  Halvik will now exit"},
      {AudioFailure::no_output_device,
       "No audio output devices found.\nIf using onboard sound card, try plugging an audio cable "
       "into the input and output.\nHalvik will now exit",
       "No audio output devices found. If using onboard sound card, try plugging an audio cable "
       "into the input and output.  Halvik will now exit"},
      {AudioFailure::device_access, trouble1 + "\n" + trouble2 + "\nHalvik will now exit.",
       trouble1 + "  " + trouble2 + " Halvik will now exit."},
      {AudioFailure::stream_open, trouble1 + "\n" + trouble2 + "\nHalvik will now exit.",
       "Audio Device Error - " + trouble1 + "  " + trouble2 + " Halvik will now exit."},
  };
  // device_access and stream_open share their window text; only stream_open's printed line starts
  // with "Audio Device Error - ".
  for (const Case& c : cases) {
    AudioFailureText text = audio_failure_text(c.failure);
    EXPECT_EQ(text.window_text, c.window);
    EXPECT_EQ(text.printed_line, c.line);
  }
}

}  // namespace
}  // namespace halvik
