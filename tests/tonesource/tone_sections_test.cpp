/*
 * Checks that a tone file holding every tone kind survives the editor's round trip: parse into a
 * SettingsFile, turn it into JSON with tone_sections_json, rebuild it with tone_file_from_json,
 * write it out, and parse it again. The written text is compared with the original twice, once as
 * settings through same_tone_file and once as the tone tables the station builds, matched set by
 * set by name.
 */
#include "tonesource/tone_sections.h"

#include <gtest/gtest.h>

#include "detect/tone_file.h"
#include "detect/tone_loader.h"

namespace halvik {
namespace {

// A tone file holding every kind of tone set, as the editor may open it.
const char* const kEveryKind = R"([Tone1]
description = Engine 1
atone = 1000
btone = 1500

[Tone2]
type = hilow
description = Evacuate
hitone = 1200
lowtone = 800
hilow_seconds = 3
hilow_period = 0.2
tone_tolerance = 0.05

[Tone3]
type = pulsed
description = Pulsed
pulsetone = 1500
pulse_on = 0.5
pulse_off = 0.25
pulse_count = 4
record_delay = 2

[Tone4]
type = selcall
description = Station 21335
selcall_standard = CCIR
selcall = 21335
email_subject = Selcall 100%% at [t]

[Tone5]
type = dtmf
description = Door
dtmf = 12*#

[Longtone1]
description = County All Call
longtone = 800

[Longtone2]
type = selcall
description = Named long, a call
selcall_standard = EIA
selcall = 00
)";

// What the editor saves after opening the file and sending its sections back
// unchanged, read back as the station reads tones.cfg.
TEST(ToneSections, EveryKindSurvivesTheEditorsRoundTrip) {
  const SettingsFile original = SettingsFile::parse(kEveryKind);
  const SettingsFile saved = tone_file_from_json(tone_sections_json(original));
  const std::string written = saved.to_text();
  // The written text is printed on failure so the difference can be seen.
  EXPECT_TRUE(same_tone_file(original, SettingsFile::parse(written))) << written;

  const BuiltTones before = build_tone_tables(ToneFile::parse(kEveryKind));
  const BuiltTones after = build_tone_tables(ToneFile::parse(written));
  // Neither side may refuse a set, or the set-by-set comparison below would silently skip it.
  EXPECT_EQ(before.refused, std::vector<std::string>{});
  EXPECT_EQ(after.refused, std::vector<std::string>{});
  ASSERT_EQ(after.tables->size(), before.tables->size());
  // Each set is found by name rather than by position, so a reordering of sections passes, but a
  // missing or changed set fails.
  for (const ToneSet& set : before.tables->sets()) {
    const auto index = after.tables->index_of(set.name);
    ASSERT_TRUE(index) << set.name;
    EXPECT_EQ(after.tables->set(*index), set) << set.name;
  }
  const ToneSet& selcall = after.tables->set(after.tables->index_of("Tone4").value());
  EXPECT_EQ(selcall.kind, ToneKind::selcall);
  // The file's '%%' reads back as a single '%' in the built set, so the JSON round trip must keep
  // the doubled form.
  EXPECT_EQ(selcall.email_subject, "Selcall 100% at [t]");
  EXPECT_EQ(after.tables->set(after.tables->index_of("Tone5").value()).dtmf, "12*#");
  // A Longtone section keeps its explicit type = selcall instead of being taken as a long tone
  // because of its name.
  EXPECT_EQ(after.tables->set(after.tables->index_of("Longtone2").value()).kind, ToneKind::selcall);
}

}  // namespace
}  // namespace halvik
