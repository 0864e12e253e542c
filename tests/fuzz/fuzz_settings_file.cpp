// Feeds arbitrary bytes to the settings-file reader. A file that is accepted
// must come back unchanged after being written and read again, and fetching
// any of its values must either succeed or fail with SettingsError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/settings_file.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void fetch_everything(const halvik::SettingsFile& file) {
  auto fetch_all = [&](const std::string& section, const halvik::SettingsFile::Entries& entries) {
    for (const auto& [key, value] : entries) {
      check(file.raw(section, key).has_value());
      check(file.has_key(section, key));
      try {
        file.get(section, key);
      } catch (const halvik::SettingsError&) {
      }
      try {
        file.get_int(section, key);
      } catch (const halvik::SettingsError&) {
      }
      try {
        file.get_double(section, key);
      } catch (const halvik::SettingsError&) {
      }
    }
  };
  for (const auto& section : file.all_sections()) {
    fetch_all(section.name, section.entries);
    fetch_all(section.name, file.defaults());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  halvik::SettingsFile file;
  try {
    file = halvik::SettingsFile::parse(text);
  } catch (const halvik::SettingsError&) {
    return 0;
  }
  const std::string written = file.to_text();
  halvik::SettingsFile again = halvik::SettingsFile::parse(written);  // must not throw
  check(again == file);
  check(again.to_text() == written);
  fetch_everything(file);

  // Storing every value back as it is stored keeps the file the same, or is
  // refused for a stray "%".
  halvik::SettingsFile copy = file;
  for (const auto& section : file.all_sections()) {
    for (const auto& [key, value] : section.entries) {
      try {
        copy.set(section.name, key, value);
      } catch (const halvik::SettingsError&) {
      }
    }
  }
  check(copy == file);
  return 0;
}
