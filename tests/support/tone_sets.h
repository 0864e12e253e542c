#pragma once

#include <string>

#include "detect/tone_set.h"

namespace halvik::test {

// Tone sets as a loaded tones.cfg would give them (Description "<name> page"
// unless given).
inline ToneSet two_tone(std::string name, double a, double alen, double gap, double b, double blen,
                        std::string description = "") {
  ToneSet s;
  s.name = std::move(name);
  s.description = description.empty() ? s.name + " page" : std::move(description);
  s.atone = a;
  s.atonelength = alen;
  s.gaplength = gap;
  s.btone = b;
  s.btonelength = blen;
  return s;
}

inline ToneSet long_tone(std::string name, double hz, double seconds) {
  ToneSet s;
  s.name = std::move(name);
  s.description = s.name + " page";
  s.kind = ToneKind::long_tone;
  s.long_tone = true;
  s.longtone = hz;
  s.longtonelength = seconds;
  return s;
}

}  // namespace halvik::test
