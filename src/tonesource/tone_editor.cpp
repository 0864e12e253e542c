#include "tonesource/tone_editor.h"

#include <filesystem>
#include <utility>

#include "base/files.h"
#include "base/logger.h"
#include "base/settings_file.h"
#include "detect/station.h"
#include "detect/tone_loader.h"
#include "tonesource/tone_cipher.h"
#include "tonesource/tone_sections.h"

namespace halvik {

namespace {

constexpr std::string_view kWorkingFile = "temp.tmp";
constexpr std::string_view kDecryptionError = "Decryption Error";
constexpr std::string_view kKeyLengthText = "Key Length Incorrect - Must be Exactly 8 Characters";
constexpr std::string_view kDecryptText = "Error Decrypting File - Please Check Key";

// The editor reports by title and text on one line, one blank apart.
void report(Station& station, std::string_view text) {
  station.warn_user(std::string(kDecryptionError), std::string(text), " ");
}

// Removes the working file when the operation ends, whichever way: the
// deciphered text must not stay on disk.
class WorkingFile {
 public:
  explicit WorkingFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~WorkingFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  WorkingFile(const WorkingFile&) = delete;
  WorkingFile& operator=(const WorkingFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::optional<TonesView> send_tones_json(Station& station, const std::string& tonefile,
                                         const std::string& key) {
  const std::filesystem::path path = station.path(tonefile);
  TonesView view;
  view.kelo_api_key = station.settings.get()->kelo_api_key;
  if (key.empty()) {
    try {
      view.sections_json = tone_sections_json(SettingsFile::read(path));
    } catch (const std::exception& e) {
      print_trace("send_tones_json", e);
      return std::nullopt;
    }
    return view;
  }

  const size_t characters = key_characters(key);
  print(std::to_string(characters));
  if (characters != kToneKeyBytes) {
    report(station, kKeyLengthText);
    view.sections_json = "{}";
    return view;
  }

  WorkingFile working(station.path(kWorkingFile));
  try {
    const std::optional<std::string> bytes = read_file(path);
    if (!bytes) throw FileError(path.filename().string() + " cannot be read: it does not exist");
    replace_file(working.path(), decipher_tone_file(*bytes, key), {.owner_only = true});
  } catch (const std::exception& e) {
    print_trace("send_tones_json", e);
    return std::nullopt;
  }
  try {
    view.sections_json = tone_sections_json(SettingsFile::read(working.path()));
  } catch (const SettingsError&) {
    // The deciphered bytes of a wrong key form no settings file. Its text is
    // not worth a trace: it is noise, or the plaintext of a right key.
    report(station, kDecryptText);
    view.sections_json = "{}";
  }
  return view;
}

void receive_tones_json(Station& station, const std::string& data, const std::string& filename,
                        const std::string& key) {
  try {
    const SettingsFile content =
        tone_file_from_json(data, [](const std::string& line) { print(line); });
    const std::filesystem::path path = station.path(filename);

    if (key.empty()) {
      content.write(path);
      if (filename == "tones.cfg") readtones(station);
      return;
    }
    if (key_characters(key) != kToneKeyBytes) {
      report(station, kKeyLengthText);
      return;
    }
    WorkingFile working(station.path(kWorkingFile));
    content.write(working.path(), /*owner_only=*/true);
    const std::optional<std::string> plaintext = read_file(working.path());
    if (!plaintext) throw FileError(std::string(kWorkingFile) + " vanished while saving");
    replace_file(path, encipher_tone_file(*plaintext, key));
  } catch (const std::exception& e) {
    print_trace("receive_tones_json", e);
  }
}

}  // namespace halvik
