#pragma once

#include <filesystem>

#include "base/config.h"
#include "notify/kelo_client.h"

namespace halvik {

// Fetches the tone sets and the polling interval from the Kelo service at
// `endpoint` with the station key kelo_api_key: a changed interval becomes update_interval
// (minutes) and is saved to `config_file`; every pager group
// becomes a section of tones.cfg in `workdir` (Tone<n> for "ab tone", Longtone<n>
// for any other type), and tones.cfg is replaced as a whole after each
// group, so a failure at one group leaves the groups before it. Failures are
// logged. The caller reloads the tone sets afterwards and keeps two fetches
// from overlapping.
void kelo_fetch_tones(const KeloEndpoint& endpoint, SettingsStore& settings,
                      ConfigFile& config_file, const std::filesystem::path& workdir);

}  // namespace halvik
