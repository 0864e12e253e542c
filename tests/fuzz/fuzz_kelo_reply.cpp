// Feeds arbitrary JSON to the reading of the Kelo tone reply: the polling
// interval and the pager groups, each added as a section the way the tone
// update writes tones.cfg after every group. Whatever is accepted must read
// back from the written text as it was, and tone loading must take it or
// refuse it with its own errors.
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

// tones.cfg as the station would read it after the update wrote it.
void load(const halvik::SettingsFile& tones) {
  halvik::ToneFile file;
  file.parsed = halvik::SettingsFile::parse(tones.to_text());
  check(file.parsed == tones);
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
    halvik::SettingsFile before = tones;
    try {
      halvik::add_pager_group(tones, group, numbers);
    } catch (const halvik::KeloError&) {
      return 0;
    } catch (const json::exception&) {
      return 0;
    } catch (const halvik::SettingsError&) {
      return 0;
    }
    check(tones.sections().size() == before.sections().size() + 1);
    load(tones);
  }
  return 0;
}
