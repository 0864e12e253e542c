#include "notify/kelo_tones.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/config.h"
#include "base/logger.h"
#include "base/settings_file.h"
#include "base/text_form.h"
#include "notify/kelo_client.h"
#include "notify/kelo_pager_groups.h"

namespace halvik {

namespace {

using nlohmann::json;

// `result` keeps the service result for the error lines.
void fetch_and_write(const KeloEndpoint& endpoint, SettingsStore& settings, ConfigFile& config_file,
                     const std::filesystem::path& workdir, std::optional<std::string>& result,
                     bool& have_result) {
  std::string api_key = settings.get()->kelo_api_key;
  result = run_query(endpoint, kelo_tones_document(), api_key);
  have_result = true;
  if (!result) throw KeloError("no reply from Kelo");
  json reply = json::parse(*result);
  const json& data = reply.at("data");

  double minutes = polling_minutes(data.at("getHVKSetting").at("keyValue"));
  if (!std::isfinite(minutes) || minutes <= 0) {
    // Zero or less would start a tone update on every pass of the main loop.
    print("Kelo polling interval " + data.at("getHVKSetting").at("keyValue").dump() +
          " refused; update_interval stays " + settings.get()->update_interval.text());
  } else if (minutes != settings.get()->update_interval.as_double()) {
    settings.update([&](Config& c) { c.update_interval = Number(minutes); });
    config_file.write(*settings.get());
  }

  SettingsFile tones;
  PagerGroupNumbers numbers;
  const json& groups = data.at("getMutualPagerGroupsList");
  if (!groups.is_array()) throw KeloError("the Kelo pager group list is not a list");
  for (const json& group : groups) {
    add_pager_group(tones, group, numbers);
    tones.write(workdir / "tones.cfg");
  }
  print("succesfully updated tone info from Kelo");
}

}  // namespace

void kelo_fetch_tones(const KeloEndpoint& endpoint, SettingsStore& settings,
                      ConfigFile& config_file, const std::filesystem::path& workdir) {
  std::optional<std::string> result;
  bool have_result = false;
  try {
    fetch_and_write(endpoint, settings, config_file, workdir, result, have_result);
  } catch (...) {
    print("error while updating tone info from Kelo");
    if (have_result) print(kelo_result_text(result));
    print_trace("kelo_updatetones", std::current_exception());
  }
}

}  // namespace halvik
