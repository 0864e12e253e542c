#include "station/receivers_config.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>

#include "base/settings_table.h"
#include "base/text.h"
#include "base/text_form.h"

namespace halvik {

namespace {

constexpr const char* kFileName = "receivers.cfg";
constexpr const char* kCannotBeRead = " cannot be read (write a \"%\" as \"%%\")";

// The keys of one section as written; checked and turned into a
// ReceiverConfig once read. All text, so that a value that is there but
// wrong (channel = both, tone_offset = 0,02) is refused instead of quietly
// taking the default.
struct ReceiverKeys {
  std::string name;
  std::string input;
  std::string channel = "mono";
  std::string tone_offset;
  std::string audio_threshold;
  std::string tone_sets = "*";
};

using K = FieldKind;

// The keys of receivers.cfg; the file is only read, never stored. A required
// key that is empty is refused when checked, as one that is missing.
const SettingField<ReceiverKeys> kReceiverFields[] = {
    {.key = "name", .kind = K::text, .member = &ReceiverKeys::name},
    {.key = "input", .kind = K::text, .member = &ReceiverKeys::input, .required = true},
    {.key = "channel", .kind = K::text, .member = &ReceiverKeys::channel, .empty_is_default = true},
    {.key = "tone_offset", .kind = K::text, .member = &ReceiverKeys::tone_offset},
    {.key = "audio_threshold", .kind = K::text, .member = &ReceiverKeys::audio_threshold},
    {.key = "tone_sets",
     .kind = K::text,
     .member = &ReceiverKeys::tone_sets,
     .empty_is_default = true},
};

// Why a section is refused: the text after "receivers.cfg [SECTION]: ".
struct Refusal : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

std::string in_quotes(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// A misspelt key (`tone_ofset`) would quietly drop what it was meant to set.
// Keys of DEFAULT count for every section.
void check_known_keys(const SettingsFile& settings, const std::string& section) {
  auto check = [](const SettingsFile::Entries& entries, const char* where) {
    for (const auto& entry : entries) {
      const std::string& key = entry.first;
      const bool known = std::any_of(std::begin(kReceiverFields), std::end(kReceiverFields),
                                     [&](const auto& row) { return key == row.key; });
      if (!known)
        throw Refusal(in_quotes(key) + where +
                      " is not a receivers.cfg key (name, input, channel, tone_offset, "
                      "audio_threshold, tone_sets)");
    }
  };
  check(settings.defaults(), " in [DEFAULT]");
  check(settings.entries(section), "");
}

// A value that is there but cannot be read (a lone "%") would otherwise
// quietly take the default.
void check_readable(const SettingsFile& settings, const std::string& section) {
  for (const auto& row : kReceiverFields) {
    if (!settings.has_key(section, row.key)) continue;
    try {
      settings.get(section, row.key);
    } catch (const SettingsError&) {
      throw Refusal(in_quotes(row.key) + kCannotBeRead);
    }
  }
}

ReceiverInput input_of(std::string_view written, const std::filesystem::path& workdir) {
  const std::string_view text = trim(written);
  if (text.empty()) throw Refusal("\"input\" is missing");
  ReceiverInput input;
  input.text = std::string(text);
  const bool number_like =
      text.front() == '-' || text.front() == '+' || (text.front() >= '0' && text.front() <= '9');
  if (number_like) {
    const auto device = parse_int(text);
    if (!device || *device < 0 || *device > INT_MAX)
      throw Refusal("\"input\" " + in_quotes(text) +
                    " is not a device number (a whole number from 0 up)");
    input.kind = ReceiverInput::Kind::device;
    input.device = static_cast<int>(*device);
    return input;
  }
  if (text.substr(0, 5) == "file:") {
    const std::string_view path = text.substr(5);
    if (path.empty()) throw Refusal("\"input\" " + in_quotes(text) + " names no file");
    input.kind = ReceiverInput::Kind::file;
    input.file = (workdir / std::filesystem::path(path)).lexically_normal();
    return input;
  }
  auto raw = parse_raw_stream(text);
  if (auto* problem = std::get_if<std::string>(&raw)) throw Refusal("\"input\" " + *problem);
  input.kind = ReceiverInput::Kind::raw;
  input.raw = std::get<RawStreamOrigin>(raw);
  return input;
}

std::string channel_of(std::string_view written, const ReceiverInput& input) {
  const std::string channel = lowercase(trim(written));
  if (channel != "mono" && channel != "left" && channel != "right")
    throw Refusal("\"channel\" " + in_quotes(trim(written)) + " is not mono, left or right");
  if (input.kind == ReceiverInput::Kind::raw && channel != "mono")
    throw Refusal("\"channel\" " + in_quotes(channel) + " does not go with " +
                  in_quotes(input.text) + ": a raw stream is mono");
  return channel;
}

// A limit as a user writes it: "0", "-0.5", "32767".
std::string range_text(double limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", limit);
  return text;
}

// An optional number within [low, high]; nothing when not written. With
// `whole` it is rounded first, as config.cfg's audio_threshold is (halves to
// even).
std::optional<double> number_of(const char* key, std::string_view written, double low, double high,
                                bool whole = false) {
  const std::string_view text = trim(written);
  if (text.empty()) return std::nullopt;
  auto value = parse_double(text);
  if (value && whole) value = std::nearbyint(*value);
  if (!value || !std::isfinite(*value) || *value < low || *value > high)
    throw Refusal(in_quotes(key) + " " + in_quotes(text) + " is not a number from " +
                  range_text(low) + " to " + range_text(high));
  return value;
}

std::vector<std::string> tone_sets_of(std::string_view text) {
  std::vector<std::string> names;
  for (auto name : list_items(text)) {
    if (name == "*") return {};  // every tone set, whatever else is listed
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  }
  if (names.empty()) throw Refusal("\"tone_sets\" names no tone set (\"*\" for every one)");
  return names;
}

ReceiverConfig receiver_of(const SettingsFile& settings, const std::string& section,
                           const std::filesystem::path& workdir) {
  check_known_keys(settings, section);
  ReceiverKeys keys;
  try {
    read_fields(settings, section, kReceiverFields, keys);
  } catch (const RequiredFieldError& e) {
    throw Refusal(in_quotes(e.key) +
                  (settings.has_key(section, e.key) ? kCannotBeRead : " is missing"));
  }
  check_readable(settings, section);
  ReceiverConfig receiver;
  receiver.section = section;
  const std::string_view name = trim(keys.name);
  receiver.name = name.empty() ? section : std::string(name);
  receiver.input = input_of(keys.input, workdir);
  receiver.channel = channel_of(keys.channel, receiver.input);
  receiver.tone_offset = number_of("tone_offset", keys.tone_offset, kMinToneOffset, kMaxToneOffset);
  receiver.audio_threshold =
      number_of("audio_threshold", keys.audio_threshold, 0, kMaxAudioThreshold, true);
  receiver.tone_sets = tone_sets_of(keys.tone_sets);
  return receiver;
}

// The source a receiver's input opens, as a log line names it.
std::string source_name(const ReceiverInput& input) {
  switch (input.kind) {
    case ReceiverInput::Kind::device:
      return "device " + std::to_string(input.device);
    case ReceiverInput::Kind::file:
      return "file " + input.file.string();
    case ReceiverInput::Kind::raw:
      if (input.raw.source == RawStreamOrigin::Source::standard_input) return "standard input";
      return "UDP port " + std::to_string(input.raw.port);
  }
  return input.text;
}

bool same_source(const ReceiverInput& a, const ReceiverInput& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ReceiverInput::Kind::device:
      return a.device == b.device;
    case ReceiverInput::Kind::file:
      return a.file == b.file;
    case ReceiverInput::Kind::raw:
      // A port is one source whatever address it is bound to.
      return a.raw.source == b.raw.source &&
             (a.raw.source == RawStreamOrigin::Source::standard_input || a.raw.port == b.raw.port);
  }
  return false;
}

// Refuses `later` when it takes what `earlier` holds.
void check_apart(const ReceiverConfig& earlier, const ReceiverConfig& later) {
  const std::string by = " [" + earlier.section + "]";
  if (lowercase(earlier.name) == lowercase(later.name))
    throw Refusal("\"name\" " + in_quotes(later.name) + " is already the name of" + by);
  if (!same_source(earlier.input, later.input)) return;
  const std::string source = source_name(later.input);
  if (later.input.kind == ReceiverInput::Kind::raw)
    throw Refusal("\"input\" " + in_quotes(later.input.text) + ": " + source +
                  " is already read by" + by);
  if (earlier.channel == later.channel)
    throw Refusal("\"channel\" " + later.channel + " of " + source + " is already heard by" + by);
  if (earlier.channel == "mono" || later.channel == "mono")
    throw Refusal("\"channel\" " + later.channel + " of " + source + " does not go beside " +
                  earlier.channel + " of" + by +
                  " (one stream is opened per source and split into left and right)");
}

}  // namespace

bool ReceiverConfig::hears(std::string_view tone_set) const {
  return tone_sets.empty() ||
         std::find(tone_sets.begin(), tone_sets.end(), tone_set) != tone_sets.end();
}

ReceiversRead parse_receivers(const SettingsFile& settings, const std::filesystem::path& workdir) {
  ReceiversRead read;
  for (const auto& section : settings.sections()) {
    try {
      ReceiverConfig receiver = receiver_of(settings, section, workdir);
      for (const auto& earlier : read.receivers) check_apart(earlier, receiver);
      read.receivers.push_back(std::move(receiver));
    } catch (const Refusal& r) {
      read.problems.push_back(std::string(kFileName) + " [" + section + "]: " + r.what());
    }
  }
  return read;
}

std::optional<ReceiversRead> read_receivers_file(const std::filesystem::path& workdir) {
  const std::filesystem::path file = workdir / kFileName;
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (!std::filesystem::exists(status)) {
    // A link to nothing is a file meant to be there.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec)))
      return std::nullopt;
    return ReceiversRead{
        .receivers = {},
        .problems = {std::string(kFileName) + ": cannot be read (a link to nothing)"}};
  }
  if (std::filesystem::is_directory(status))
    return ReceiversRead{.receivers = {},
                         .problems = {std::string(kFileName) + ": cannot be read (a folder)"}};
  try {
    return parse_receivers(SettingsFile::read(file), workdir);
  } catch (const SettingsError& e) {  // the message starts with the file's name
    return ReceiversRead{.receivers = {}, .problems = {e.what()}};
  }
}

}  // namespace halvik
