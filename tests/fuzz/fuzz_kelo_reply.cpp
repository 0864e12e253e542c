// Feeds arbitrary JSON to the reading of the Kelo tone reply: the polling
// interval and the pager groups, each added as a section the way the tone
// update writes tones.cfg after every group. Whatever is accepted must read
// back from the written text with the same sections and keys, and tone
// loading must take it or refuse it with its own errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "base/settings_file.h"
#include "detect/tone_loader.h"
#include "notify/kelo_client.h"
#include "notify/kelo_pager_groups.h"

namespace {

using nlohmann::json;

void check(bool condition) {
  if (!condition) std::abort();
}

// tones.cfg as the station would read it after the update wrote it. Reading
// trims the blanks around a value, as the file format does, so the text read
// back need not equal a service value with blanks around it; but it must hold
// every section and key, and write and read back as itself from then on.
void load(const halvik::SettingsFile& tones) {
  halvik::ToneFile file;
  file.parsed = halvik::SettingsFile::parse(tones.to_text());
  check(file.parsed.sections() == tones.sections());
  for (const auto& section : tones.sections())
    for (const auto& [key, value] : tones.entries(section))
      check(file.parsed.has_key(section, key));
  check(halvik::SettingsFile::parse(file.parsed.to_text()) == file.parsed);
  file.names = file.parsed.sections();
  try {
    auto built = halvik::build_tone_tables(file);
    check(built.tables->size() + built.refused.size() == file.names.size());
  } catch (const halvik::SettingsError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const json reply = json::parse(text, nullptr, false);
  if (reply.is_discarded()) return 0;

  try {
    (void)halvik::polling_minutes(reply);
  } catch (const halvik::KeloError&) {
  }

  const json groups = reply.is_array() ? reply : json::array({reply});
  halvik::SettingsFile tones;
  halvik::PagerGroupNumbers numbers;
  for (const json& group : groups) {
    const size_t sections_before = tones.sections().size();
    try {
      halvik::add_pager_group(tones, group, numbers);
    } catch (const halvik::KeloError&) {
      return 0;
    } catch (const json::exception&) {
      return 0;
    } catch (const halvik::SettingsError&) {
      return 0;
    }
    check(tones.sections().size() == sections_before + 1);
    load(tones);
  }
  return 0;
}
