// Feeds arbitrary bytes to tone loading as tones.cfg: the repeated-section
// scan, the dialect, and the building of the tone tables. Anything the
// loader accepts must give tables the detector can use: unique names, each
// with a full pattern of 1 to 40 entries and a suppressed pattern as long.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "base/settings_file.h"
#include "detect/tone_loader.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::set<std::string> seen;
  for (const auto& section : halvik::repeated_section_lines(text)) {
    check(!section.empty() && section[0] == '[');
    check(seen.insert(section).second);
  }

  halvik::ToneFile file;
  try {
    file = halvik::ToneFile::parse(text);
  } catch (const halvik::SettingsError&) {
    return 0;
  }
  halvik::BuiltTones built;
  try {
    built = halvik::build_tone_tables(file);
  } catch (const halvik::SettingsError&) {
    return 0;
  }
  const auto& tables = *built.tables;
  check(tables.size() + built.refused.size() == file.names.size());
  for (size_t i = 0; i < tables.size(); ++i) {
    const auto full = tables.full_pattern(i);
    check(!full.empty() && full.size() <= halvik::kHistoryLength);
    check(tables.index_of(tables.set(i).name) == i);
    check(tables.suppress(tables.set(i).name));
    check(tables.active_pattern(i).size() == full.size());
    check(tables.restore(tables.set(i).name));
  }
  return 0;
}
