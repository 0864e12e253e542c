#include "tonesource/tone_editor.h"

#include <filesystem>
#include <utility>

#include "base/files.h"
#include "base/logger.h"
#include "base/settings_file.h"
#include "base/text.h"
#include "base/text_form.h"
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
void report(const ToneSourceContext& station, std::string_view text) {
  station.warn(std::string(kDecryptionError), std::string(text), " ");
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

// The station's own settings files. A save under one of these names would
// replace the station's settings with tone sets, and it would not start again.
constexpr std::string_view kStationSettingsFiles[] = {"config.cfg", "redundant.cfg", "remote.cfg",
                                                      "notify.cfg"};

// Whether `text` reads as a tone file: a settings file whose every section
// holds a field of a tone set. A half-made set (the reason to open the editor)
// passes; the station's other files, recordings and logs do not.
bool reads_as_tone_file(std::string_view text) {
  try {
    const SettingsFile file = SettingsFile::parse(text);
    for (const auto& section : file.sections())
      if (!file.has_key(section, "description") && !file.has_key(section, "atone") &&
          !file.has_key(section, "btone") && !file.has_key(section, "longtone"))
        return false;
    return true;
  } catch (const SettingsError&) {
    return false;
  }
}

// Whether `bytes` may be an enciphered tone file that cannot be read without
// its key: whole cipher blocks that are no text. The format has no header to
// tell more, and saving over it must stay possible without its key (a
// tones.cfg saved enciphered by mistake, a list given a new key). Recordings, which are no text
// either, are told apart by their name.
bool may_be_enciphered(const std::filesystem::path& path, std::string_view bytes) {
  static const std::string_view kRecordings[] = {".wav", ".mp3", ".amr"};
  const std::string extension = lowercase(path.extension().string());
  for (const std::string_view recording : kRecordings)
    if (extension == recording) return false;
  return !bytes.empty() && bytes.size() % kToneKeyBytes == 0 && !valid_utf8(bytes);
}

// Refuses a save that would replace anything but a tone file: a settings file
// of the station by name, the editor's working file, or a file already there
// that reads as no tone file.
void check_save_target(const ToneSourceContext& station, const std::string& filename) {
  const std::filesystem::path path = station.path(filename);
  const std::string name = lowercase(path.filename().string());
  for (const std::string_view settings : kStationSettingsFiles)
    if (name == settings)
      throw ToneFileRefused(filename + " is a settings file of the station, not a tone file: " +
                            "choose another name");
  if (name == kWorkingFile) throw ToneFileRefused(filename + " is the editor's working file");
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  const std::optional<std::string> existing =
      std::filesystem::is_regular_file(path, ec) ? read_file(path) : std::nullopt;
  if (!existing || (!reads_as_tone_file(*existing) && !may_be_enciphered(path, *existing)))
    throw ToneFileRefused(filename +
                          " is there already and does not read as a tone file: it stays as it "
                          "is; choose another name");
}

}  // namespace

std::optional<TonesView> send_tones_json(const ToneSourceContext& station,
                                         const std::string& tonefile, const std::string& key) {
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

bool receive_tones_json(const ToneSourceContext& station, const std::string& data,
                        const std::string& filename, const std::string& key) {
  try {
    const SettingsFile content =
        tone_file_from_json(data, [](const std::string& line) { print(line); });
    const std::filesystem::path path = station.path(filename);
    if (!key.empty() && key_characters(key) != kToneKeyBytes) {
      report(station, kKeyLengthText);
      return false;
    }
    check_save_target(station, filename);

    if (key.empty()) {
      content.write(path);
      if (filename == "tones.cfg" && station.tones_cfg_saved) station.tones_cfg_saved();
      return true;
    }
    WorkingFile working(station.path(kWorkingFile));
    content.write(working.path(), /*owner_only=*/true);
    const std::optional<std::string> plaintext = read_file(working.path());
    if (!plaintext) throw FileError(std::string(kWorkingFile) + " vanished while saving");
    replace_file(path, encipher_tone_file(*plaintext, key));
    return true;
  } catch (const ToneFileRefused&) {
    throw;  // for the page to show
  } catch (const std::exception& e) {
    print_trace("receive_tones_json", e);
    return false;
  }
}

}  // namespace halvik
