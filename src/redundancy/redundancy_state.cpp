#include "redundancy/redundancy_state.h"

#include <algorithm>
#include <optional>

#include "base/logger.h"
#include "base/settings_file.h"

namespace halvik {

namespace {

// A required key that is missing or cannot be read ends the reading.
struct KeyProblem : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class KeyReader {
 public:
  KeyReader(const SettingsFile& file, std::string section, RedundancyLoad& load)
      : file_(file), section_(std::move(section)), load_(load) {}

  std::string text(const char* key, bool secret = false) {
    std::string value = fetch(key, secret, [&] { return file_.get(section_, key); });
    load_.keys_read.push_back(key);
    return value;
  }
  long long integer(const char* key) {
    long long value = fetch(key, false, [&] { return file_.get_int(section_, key); });
    load_.keys_read.push_back(key);
    return value;
  }
  // Optional keys: the default applies when the key is missing or unreadable.
  template <typename T, typename Get>
  T optional(const char* key, T fallback, Get get) {
    T value = fallback;
    try {
      if (!section_.empty() && file_.has_key(section_, key)) value = get();
    } catch (const SettingsError&) {
    }
    load_.keys_read.push_back(key);
    return value;
  }
  const SettingsFile& file() const { return file_; }
  const std::string& section() const { return section_; }

 private:
  template <typename Get>
  auto fetch(const char* key, bool secret, Get get) -> decltype(get()) {
    if (section_.empty()) throw KeyProblem(std::string("redundant.cfg has no section for ") + key);
    try {
      return get();
    } catch (const SettingsError& e) {
      // The message may quote the value; a password's stays out of the log.
      throw KeyProblem(secret ? std::string("redundant.cfg: ") + key + ": cannot be read"
                              : std::string("redundant.cfg: ") + e.what());
    }
  }

  const SettingsFile& file_;
  std::string section_;
  RedundancyLoad& load_;
};

}  // namespace

bool RedundancyLoad::has(std::string_view key) const {
  return std::find(keys_read.begin(), keys_read.end(), key) != keys_read.end();
}

RedundancyLoad load_redundancy(const std::filesystem::path& file) {
  RedundancyLoad load;
  RedundancyState& s = load.state;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return load;

  SettingsFile settings;
  try {
    settings = SettingsFile::read(file);
  } catch (const SettingsError&) {
    // The parser's message quotes the file's lines, which may hold the password.
    print("redundant.cfg is not a valid settings file - redundancy is off");
    return load;
  }
  auto sections = settings.sections();
  KeyReader read(settings, sections.empty() ? "" : sections.front(), load);
  const SettingsFile& f = read.file();
  const std::string& section = read.section();

  try {
    s.file_access = read.text("file_access");
    s.tone_tracking_file = read.text("tone_tracking_file");
    const long long delay = read.integer("redundant_delay");
    s.redundant_down_alert_time = read.optional("redundant_down_alert_time", 300.0, [&] {
      return f.get_double(section, "redundant_down_alert_time");
    });
    s.redundant_instance_alias = read.optional(
        "redundant_instance_alias", "HVK delay of " + std::to_string(delay) + " seconds",
        [&] { return f.get(section, "redundant_instance_alias"); });
    if (s.file_access == "ftp") {
      s.ftp_server = read.text("ftp_server");
      s.ftp_port = read.optional("ftp_port", 21LL, [&] { return f.get_int(section, "ftp_port"); });
      s.ftp_username = read.text("ftp_username");
      s.ftp_password = read.text("ftp_password", true);
      s.hvk_tracking_file = read.text("HVK_tracking_file");
      s.redundant_admin_email = read.text("redundant_admin_email");
    }
    s.redundant = true;
    s.redundant_delay = delay;
  } catch (const KeyProblem& e) {
    print_trace("loading redundant.cfg", e);
  }
  return load;
}

}  // namespace halvik
