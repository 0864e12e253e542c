#pragma once

#include <nlohmann/json_fwd.hpp>

namespace halvik {

class SettingsFile;

// The numbers the next tone sets of a Kelo reply get: Tone<n> for "ab tone"
// groups, Longtone<n> for any other type, each counted from 1.
struct PagerGroupNumbers {
  int two_tone = 1;
  int long_tone = 1;
};

// Adds one pager group of the Kelo tone reply as the next section of `tones`,
// its keys in tones.cfg's order; a member that is a text, number, true, false
// or null is written in its text form ("True", "False", "None"). Throws
// KeloError for a group that is not an object or a member of another kind,
// nlohmann::json's out_of_range for a missing member, and SettingsError for a
// value the file cannot hold; `tones` may then hold part of the group.
void add_pager_group(SettingsFile& tones, const nlohmann::json& group, PagerGroupNumbers& numbers);

// The polling interval of the reply (seconds, a number or a text holding
// one) in minutes. Throws KeloError when it is neither.
double polling_minutes(const nlohmann::json& key_value);

}  // namespace halvik
