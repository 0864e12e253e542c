// Feeds arbitrary JSON to the settings the GUI's settings page sends
// (receive_config_fields), starting from the example config.cfg. Whatever the
// station takes into its settings must save to config.cfg and read back from
// it as taken, so that one accepted field can never make every later save
// fail.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/config.h"
#include "base/files.h"
#include "base/settings_file.h"

namespace {

namespace fs = std::filesystem;

void check(bool condition) {
  if (!condition) std::abort();
}

// A working folder of this process with the example config.cfg in it; in
// memory where there is /dev/shm, since every save flushes the file to disk.
fs::path scratch() {
  const fs::path shm = "/dev/shm";
  return fs::is_directory(shm) ? shm : fs::temp_directory_path();
}

struct Folder {
  fs::path dir = scratch() / ("fuzz-config-" + std::to_string(::getpid()));
  std::string example;
  Folder() {
    fs::create_directories(dir);
    example = halvik::read_file(fs::path(HALVIK_EXAMPLES_DIR) / "config.cfg").value();
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Folder folder;
  const fs::path file = folder.dir / "config.cfg";
  halvik::replace_file(file, folder.example);
  const halvik::ConfigLoad start = halvik::read_config(file);
  check(!start.problem);

  halvik::SettingsStore store(start.config);
  try {
    halvik::receive_config_fields(store,
                                  std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::invalid_argument&) {
  }
  const halvik::Config taken = *store.get();
  if (taken == start.config) return 0;

  halvik::ConfigFile(file).write(taken);  // must not throw
  const halvik::ConfigLoad again = halvik::read_config(file);
  check(!again.problem);
  check(again.config == taken);
  return 0;
}
