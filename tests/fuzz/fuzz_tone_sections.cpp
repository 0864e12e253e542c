// Feeds arbitrary bytes to the tone editor's save path. Data that is accepted
// must give a file whose sections come in sort order and whose written text
// reads back with the same sections and keys (values lose only the white
// space the dialect trims) and is then stable: its JSON view saves back to
// the same file. Its encrypted form deciphers to the written text and fill.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "base/settings_file.h"
#include "tonesource/tone_cipher.h"
#include "tonesource/tone_sections.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Tone sections first, then Longtone sections, each by ascending number.
long long order_of(const std::string& name) {
  if (name.rfind("Tone", 0) == 0) return std::stoll(name.substr(4));
  return 500 + std::stoll(name.substr(8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  halvik::SettingsFile file;
  try {
    file = halvik::tone_file_from_json(text);
  } catch (const std::exception&) {
    return 0;
  }
  const auto names = file.sections();
  for (size_t i = 1; i < names.size(); ++i) check(order_of(names[i - 1]) < order_of(names[i]));

  const std::string written = file.to_text();
  const halvik::SettingsFile again = halvik::SettingsFile::parse(written);  // must not throw
  check(again.sections() == names);
  for (const auto& name : names) {
    const auto& a = file.entries(name);
    const auto& b = again.entries(name);
    check(a.size() == b.size());
    for (size_t i = 0; i < a.size(); ++i) check(a[i].first == b[i].first);
  }
  check(halvik::SettingsFile::parse(again.to_text()) == again);
  check(halvik::tone_file_from_json(halvik::tone_sections_json(again)) == again);

  const std::string cipher = halvik::encipher_tone_file(written, "k3y!Pass");
  check(cipher.size() % 8 == 0 && cipher.size() - written.size() < 8);
  check(halvik::decipher_tone_file(cipher, "k3y!Pass") ==
        written + std::string(cipher.size() - written.size(), ';'));
  return 0;
}
