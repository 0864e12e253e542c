#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/raw_stream_origin.h"
#include "base/settings_file.h"

namespace halvik {

// Where a receiver's audio comes from.
struct ReceiverInput {
  enum class Kind { device, file, raw };
  Kind kind = Kind::device;
  int device = -1;             // device: the PortAudio device index
  std::filesystem::path file;  // file: the audio file (absolute)
  RawStreamOrigin raw;         // raw: standard input or UDP
  std::string text;            // as written, for log lines
};

// One receiver of receivers.cfg: one section.
struct ReceiverConfig {
  std::string section;
  std::string name;  // shown in logs, the GUI and mails; the section's name unless given
  ReceiverInput input;
  std::string channel = "mono";  // "mono", "left" or "right"
  // Overrides of the config.cfg keys of the same names; none: config.cfg's.
  std::optional<double> tone_offset;
  std::optional<double> audio_threshold;  // a whole number
  std::vector<std::string> tone_sets;     // tone set section names; empty: every tone set

  // Whether pages of `tone_set` are looked for on this receiver.
  bool hears(std::string_view tone_set) const;
};

// The receivers taken, in file order, and one line for every section (or
// file) refused.
struct ReceiversRead {
  std::vector<ReceiverConfig> receivers;
  std::vector<std::string> problems;
};

// The accepted ranges of the overrides.
inline constexpr double kMinToneOffset = -0.5;
inline constexpr double kMaxToneOffset = 0.5;
inline constexpr double kMaxAudioThreshold = 32767;

// The receivers of receivers.cfg (optional; in the working directory). Each
// section is one receiver:
//
//   name             shown in logs, the GUI and mails (default: the section's name)
//   input            required: a PortAudio device number (0 or more), file:PATH
//                    (an audio file; a relative PATH is taken from `workdir`),
//                    stdin:RATE, udp:PORT:RATE or udp:ADDRESS:PORT:RATE (raw
//                    16-bit mono samples from another program)
//   channel          mono (default), left or right (not for stdin and udp)
//   tone_offset      overrides config.cfg's, from -0.5 to 0.5
//   audio_threshold  overrides config.cfg's, from 0 to 32767 (rounded)
//   tone_sets        "*" for every tone set (the default), or a comma-separated
//                    list of tone set section names
//
// A section that cannot work (a key it does not know, a value that cannot be
// read, no input) is refused with one line naming the file, the section and
// the key, and the others are kept. So is a section that takes what an
// earlier one holds: its name (case aside), a UDP port (on any address), standard input,
// or the channel of a device or file (one stream is opened per source and
// split into channels, so mono does not go beside left or right of it).
ReceiversRead parse_receivers(const SettingsFile& settings, const std::filesystem::path& workdir);

// Reads `workdir`/receivers.cfg: nullopt when there is none; a file that
// cannot be read or is no settings file gives no receivers and one problem.
std::optional<ReceiversRead> read_receivers_file(const std::filesystem::path& workdir);

}  // namespace halvik
