#pragma once

namespace halvik {

struct Station;

// Fetches the tone sets and the polling interval from the Kelo service with
// the station key kelo_api_key: a changed interval becomes update_interval
// (minutes) and is saved to config.cfg; every pager group becomes a section
// of tones.cfg (Tone<n> for "ab tone", Longtone<n> for any other type), and
// tones.cfg is replaced as a whole after each group, so a failure at one
// group leaves the groups before it. Overlapping updates run one after the
// other. Failures are logged. Always ends with readtones.
void kelo_updatetones(Station& station);

// The tone source switch: kelo_updatetones when kelo_api_key is set, else
// readtones.
void updatetones(Station& station);

}  // namespace halvik
