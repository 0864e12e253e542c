// Feeds arbitrary bytes to the readers of the files that stations share: the
// tone tracking file, the lines of the instance tracking file and the SFTP
// known-hosts file. Reading either succeeds or fails with the format's own
// error; what is written reads back to what was meant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "notify/known_hosts.h"
#include "redundancy/tracking_files.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvik;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Tone tracking file: a whole file, then each line written back.
  try {
    for (const auto& entry : parse_tone_tracking(text)) {
      if (entry.description.find_first_of("\t\r\n") != std::string::npos) continue;
      auto again = parse_tone_tracking(tone_tracking_line(entry.description, entry.alert_time, 0));
      check(again.size() == 1 && again[0] == entry);
    }
  } catch (const TrackingFormatError&) {
  }

  // Instance tracking file: every line, and the lines the watch writes.
  for (const auto& line : split_tracking_lines(text)) {
    check(line.find_first_of("\r\n") == std::string::npos);
    try {
      auto entry = parse_instance_line(line);
      if (!entry || entry->alias.find_first_of("\t\r\n") != std::string::npos) continue;
      for (bool marker : {false, true}) {
        std::string written = instance_line(entry->alias, entry->saved_time, marker);
        auto lines = split_tracking_lines(written);
        check(lines.size() == 1);
        auto again = parse_instance_line(lines[0]);
        check(again && again->alias == entry->alias && again->saved_time == entry->saved_time &&
              again->notified() == marker);
      }
    } catch (const TrackingFormatError&) {
    }
  }

  // Known hosts: any text; an entry added is found, and nothing else changes.
  const std::string name = "files.example.org";
  const HostKey key{"ssh-ed25519",
                    "AAAAC3NzaC1lZDI1NTE5AAAAIG5V06ydT7NvpHL56k7sweRBlyUDvwlbDrR7UyteCwxI"};
  auto before = known_host_keys(text, name);
  std::string added = add_known_host(text, name, key);
  check(added.compare(0, text.size(), text) == 0);
  auto after = known_host_keys(added, name);
  check(!after.empty() && after.back() == key);
  check(known_host_keys(added, "other.example.org") == known_host_keys(text, "other.example.org"));
  for (const auto& k : before) host_key_fingerprint(k);
  return 0;
}
