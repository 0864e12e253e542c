#pragma once

#include <optional>
#include <string>

#include "base/number.h"
#include "detect/tone_file.h"
#include "station/station.h"

namespace halvik {

// Where the tone sets in force come from, and when they change.

// Reads tones.cfg from the working directory: warns about every repeated
// section line, parses it, prints "Successfully retrieved local tone info at
// ...". Nothing (after printing the failure) when it is missing, unreadable
// or rejected by the dialect.
std::optional<ToneFile> read_local_tonefile(Station& station);

// Where every reload takes its tone file from: the remote tone file of
// remote.cfg when the station has a remote source and the file is usable,
// else read_local_tonefile.
std::optional<ToneFile> readtonefile(Station& station);

// The reload: compares with the previous tone file, waits up to 120 s for
// active alerts to end, then puts new tone tables in force as a whole.
// Failures are printed; the tables in force then stay.
void readtones(Station& station);

// Reads notify.cfg when it (or the tone sets in force) changed: every
// readtones ends with it, so the channels follow the tone sets.
void reload_notify_channels(Station& station);

// Fetches the tone sets from the Kelo service (see kelo_fetch_tones) and
// then reloads. Overlapping updates run one after the other.
void kelo_updatetones(Station& station);

// The tone source switch: kelo_updatetones when kelo_api_key is set, else
// readtones.
void updatetones(Station& station);

// After `delay` seconds puts the full pattern of `toneset` back as its active
// pattern in the unit in force; nothing when that unit has no such tone set.
void reset_tones(Station& station, Number delay, const std::string& toneset);

// The tone editor's view of the station: problems go where the station's
// warnings go, and a plain save of tones.cfg reloads the tone sets.
ToneSourceContext tone_editor_context(Station& station);

// The start-up warning about repeated Descriptions among the tone sets in force.
void warn_duplicate_descriptions(Station& station);

}  // namespace halvik
