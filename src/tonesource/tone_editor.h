#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "tonesource/tone_source_context.h"

namespace halvik {

// A tone editor save refused for the file it would replace.
class ToneFileRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The tone editor's two operations, registered by the GUI as
// "send_tones_json" and "receive_tones_json". Both take a tone file key, or
// "" for a plain file; with a key the plaintext passes through the working
// file "temp.tmp" (owner-only), which is gone again when they return.

// What the editor opens: the JSON text of the file's sections (file order,
// DEFAULT left out, keys in lower case, values as stored without "%"
// expansion) and the `kelo_api_key` setting. The GUI hands them to the page
// as the array [sections_json, kelo_api_key].
struct TonesView {
  std::string sections_json;
  std::string kelo_api_key;
};

// Opens `tonefile` (relative names from the working directory). A key that
// is not 8 characters, or a deciphered text that is no settings file, is
// reported ("Decryption Error": box or printed line) and gives no sections.
// Nothing (after printing the failure) when the plain file cannot be read or
// the encrypted one cannot be read or deciphered.
std::optional<TonesView> send_tones_json(const ToneSourceContext& station,
                                         const std::string& tonefile, const std::string& key);

// Saves the sections of `data` (a JSON object of tone sets, each an object of
// field to string or number) into `filename`: Tone sections by number, then
// Longtone sections by number, keys in lower case, numbers in their text
// form. Refused before anything is written, with the reason printed: data
// that is not such an object, a section name other than "Tone<n>" (n below
// 500) or "Longtone<n>" written plainly (Tone07, tone7, Tone600), the same
// name twice, a value that is not a string or a number or that the settings
// file refuses (a "%" outside "%%" or a "%(name)s" reference), a key that is
// not 8 characters. A plain save under the name "tones.cfg" calls
// `tones_cfg_saved` (the station reloads its tone sets); an encrypted save never does. True when
// the file was saved, so the page can tell the operator that a refused save wrote nothing.
//
// Only tone files are replaced: throws ToneFileRefused, saying why and
// writing nothing, for the name of one of the station's settings files
// (config.cfg, redundant.cfg, remote.cfg, notify.cfg) in any folder and case,
// the editor's working file, or a file already there that reads as no tone
// file: one that is neither a settings file whose every section holds a tone
// set field nor, unless named as a recording (.wav, .mp3, .amr), whole cipher
// blocks that are no text (an enciphered tone file, whatever its key).
bool receive_tones_json(const ToneSourceContext& station, const std::string& data,
                        const std::string& filename, const std::string& key);

}  // namespace halvik
