// Feeds arbitrary bytes to tone loading as tones.cfg: the repeated-section
// scan, the dialect, and the building of the tone tables. Anything the
// loader accepts must give tables the detector can use: unique names, each
// with a full pattern of 1 to 40 entries and a suppressed pattern as long;
// and the short-tone detector, following whatever sets were accepted (any
// lengths, counts and periods), hears a few blocks of their own tones.
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/config.h"
#include "base/settings_file.h"
#include "detect/short_tone_detector.h"
#include "detect/tone_loader.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

class StillClock final : public halvik::Clock {
 public:
  double now() override { return 0; }
  void sleep(double) override {}
};

// Two seconds of the sets' short tones, each set's first tone in turn.
void hear_short_tones(const std::shared_ptr<const halvik::ToneTables>& tables) {
  std::vector<double> hz;
  for (size_t i = 0; i < tables->size(); ++i) {
    const halvik::ToneSet& set = tables->set(i);
    const double first = set.kind == halvik::ToneKind::hilow    ? set.hitone
                         : set.kind == halvik::ToneKind::pulsed ? set.pulsetone
                                                                : 0;
    if (first > 0) hz.push_back(first);
  }
  halvik::ToneRegistry registry;
  registry.publish(tables);
  const halvik::SettingsStore settings;
  StillClock clock;
  std::atomic<double> freq{0};
  halvik::ShortToneDetector detector({settings, registry, clock, freq},
                                     {.print_found_lines = false, .take_out_on_match = false});
  std::vector<int16_t> block(halvik::kBlockSamples);
  for (size_t b = 0; b < 11; ++b) {
    const double tone = hz.empty() ? 1000 : hz[b % hz.size()];
    for (size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<int16_t>(
          8000 * std::sin(2 * M_PI * tone * double(b * block.size() + i) / halvik::kSampleRate));
    detector.analyse(block);
  }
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
  hear_short_tones(built.tables);
  return 0;
}
