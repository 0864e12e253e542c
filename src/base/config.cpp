#include "base/config.h"

#include <climits>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>
#include <variant>

#include "base/base64.h"
#include "base/logger.h"
#include "base/settings_file.h"
#include "base/text_form.h"

namespace halvik {

namespace {

constexpr const char* kSection = "Section1";

// One save at a time in this process, so that saves from the GUI, the tone
// update worker and `exit` never interleave.
std::mutex& save_mutex() {
  static std::mutex mutex;
  return mutex;
}

// A password as held in the file: the Base64 form of its UTF-8 bytes.
std::optional<std::string> decode_password(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes || !valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

// Rounds to the nearest integer, halves to the even neighbour (2.5 -> 2).
std::optional<long long> round_half_even(double value) {
  double whole = std::floor(value);
  const double fraction = value - whole;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0)) whole += 1;
  // The range of long long: [-2^63, 2^63).
  if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) return std::nullopt;
  return static_cast<long long>(whole);
}

std::string security_for_port(long long port) {
  if (port == 465) return "SSL";
  if (port == 25) return "none";
  return "STARTTLS";
}

// Reads the keys in their order; a required key that cannot be fetched throws
// RequiredKeyError and ends the reading.
struct RequiredKeyError : SettingsError {
  RequiredKeyError(std::string key_, const SettingsError& cause)
      : SettingsError(cause.what()), key(std::move(key_)) {}
  std::string key;
};

class Reader {
 public:
  explicit Reader(const SettingsFile& file) : file_(file) {}

  std::string text(const char* key, std::string fallback) const {
    try {
      return file_.get(kSection, key);
    } catch (const SettingsError&) {
      return fallback;
    }
  }
  long long integer(const char* key, long long fallback) const {
    try {
      return file_.get_int(kSection, key);
    } catch (const SettingsError&) {
      return fallback;
    }
  }
  std::string password(const char* key) const {
    try {
      return decode_password(file_.get(kSection, key)).value_or("");
    } catch (const SettingsError&) {
      return "";
    }
  }

  template <typename Fetch>
  auto required(const char* key, Fetch fetch) const {
    try {
      return fetch(key);
    } catch (const SettingsError& e) {
      throw RequiredKeyError(key, e);
    }
  }
  std::string required_text(const char* key) const {
    return required(key, [&](const char* k) { return file_.get(kSection, k); });
  }
  long long required_integer(const char* key) const {
    return required(key, [&](const char* k) { return file_.get_int(kSection, k); });
  }
  double required_double(const char* key) const {
    return required(key, [&](const char* k) { return file_.get_double(kSection, k); });
  }
  long long required_rounded(const char* key) const {
    return required(key, [&](const char* k) {
      const auto rounded = round_half_even(file_.get_double(kSection, k));
      if (!rounded) throw SettingsError(std::string("[") + kSection + "] " + k + ": out of range");
      return *rounded;
    });
  }

 private:
  const SettingsFile& file_;
};

// The one-line problem for a required key that could not be fetched.
std::string required_key_problem(const std::filesystem::path& path, const SettingsFile& file,
                                 const RequiredKeyError& e) {
  const std::string name = path.filename().string();
  const std::string head = name + ": required key \"" + e.key + "\" in [" + kSection + "] is ";
  if (!file.has_key(kSection, e.key)) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return head + "missing (the file does not exist)";
    if (!file.has_section(kSection)) return head + "missing (the file has no [Section1])";
    return head + "missing";
  }
  std::string reason = e.what();
  const std::string label = std::string("[") + kSection + "] " + e.key + ": ";
  if (reason.rfind(label, 0) == 0) reason.erase(0, label.size());
  return head + "unreadable (" + reason + ")";
}

}  // namespace

ConfigLoad read_config(const std::filesystem::path& path) {
  ConfigLoad load;
  SettingsFile file;
  try {
    file = SettingsFile::read(path);
  } catch (const SettingsError& e) {
    print_trace("read_config", e);
    load.problem = e.what();
    return load;
  }

  Config& c = load.config;
  const Reader r(file);
  try {
    c.kelo_api_key = r.text("kelo_api_key", "");
    c.email_user = r.text("email_user", "");
    c.email_from = r.text("email_from", c.email_user);
    c.email_pwd = r.password("email_pwd");
    c.email_server = r.text("email_server", "");
    c.email_port = r.integer("email_port", 587);
    c.email_security = r.text("email_security", security_for_port(c.email_port));
    c.upload_ftp_server = r.text("upload_ftp_server", "");
    c.upload_ftp_port = r.integer("upload_ftp_port", 21);
    c.upload_ftp_username = r.text("upload_ftp_username", "");
    c.upload_ftp_password = r.password("upload_ftp_password");
    c.upload_ftp_remote_path = r.text("upload_ftp_remote_path", "");
    c.upload_file_prefix = r.text("upload_file_prefix", "");
    c.tone_offset = r.required_double("tone_offset");
    c.mp3_bitrate = r.required_text("mp3_bitrate");
    c.bcc = r.integer("bcc", 0);
    c.copy_from_email = r.integer("copy_from_email", 0);
    c.email_priority = r.text("email_priority", "3");
    try {
      c.update_interval = Number(file.get_double(kSection, "update_interval"));
    } catch (const SettingsError&) {
      c.update_interval = Number(60LL);
    }
    c.audio_channel = r.text("audio_channel", "mono");
    c.email_authentication = r.integer("email_authentication", 1);
    c.keep_wav = r.integer("keep_wav", 0);
    c.start_headless = r.integer("start_headless", 0);
    c.allow_remote_access = r.integer("allow_remote_access", 0);
    c.gui_remote_access_port = r.integer("gui_remote_access_port", 8080);
    c.instance_id = r.text("instance_id", "");
    if (c.instance_id == "none") c.instance_id.clear();
    c.email_send_sequential = r.text("email_send_sequential", "none");
    if (c.email_send_sequential == "verizon") c.email_send_sequential = "Verizon";
    c.input_device_index = r.required_integer("input_device_index");
    c.output_device_index = r.required_integer("output_device_index");
    c.audio_threshold = Number(r.required_rounded("audio_threshold"));
  } catch (const RequiredKeyError& e) {
    print_trace("read_config", e);
    load.problem = required_key_problem(path, file, e);
  }
  return load;
}

void write_config(const std::filesystem::path& path, const Config& c) {
  std::lock_guard lock(save_mutex());
  SettingsFile file = SettingsFile::read(path);
  const std::pair<const char*, std::string> values[] = {
      {"audio_threshold", c.audio_threshold.text()},
      {"input_device_index", std::to_string(c.input_device_index)},
      {"output_device_index", std::to_string(c.output_device_index)},
      {"kelo_api_key", c.kelo_api_key},
      {"email_user", c.email_user},
      {"email_from", c.email_from},
      {"email_pwd", base64_encode(c.email_pwd)},
      {"email_server", c.email_server},
      {"email_port", std::to_string(c.email_port)},
      {"email_security", c.email_security},
      {"email_authentication", std::to_string(c.email_authentication)},
      {"tone_offset", double_text(c.tone_offset)},
      {"email_priority", c.email_priority},
      {"mp3_bitrate", c.mp3_bitrate},
      {"bcc", std::to_string(c.bcc)},
      {"copy_from_email", std::to_string(c.copy_from_email)},
      {"update_interval", c.update_interval.text()},
      {"audio_channel", c.audio_channel},
      {"start_headless", std::to_string(c.start_headless)},
      {"allow_remote_access", std::to_string(c.allow_remote_access)},
      {"gui_remote_access_port", std::to_string(c.gui_remote_access_port)},
      {"email_send_sequential", c.email_send_sequential},
      {"upload_ftp_server", c.upload_ftp_server},
      {"upload_ftp_port", std::to_string(c.upload_ftp_port)},
      {"upload_ftp_username", c.upload_ftp_username},
      {"upload_ftp_password", base64_encode(c.upload_ftp_password)},
      {"upload_ftp_remote_path", c.upload_ftp_remote_path},
      {"upload_file_prefix", c.upload_file_prefix},
      {"instance_id", c.instance_id.empty() ? "none" : c.instance_id},
  };
  try {
    for (const auto& [key, value] : values) file.set(kSection, key, value);
  } catch (const SettingsError& e) {
    throw SettingsError(path.filename().string() + ": " + e.what());
  }
  file.write(path, /*owner_only=*/true);
}

std::string send_config_json(const std::filesystem::path& path,
                             const std::vector<std::string>& input_devices,
                             const std::vector<std::string>& output_devices) {
  const SettingsFile file = SettingsFile::read(path);
  if (!file.has_section(kSection)) {
    throw SettingsError(path.filename().string() + ": no section [" + kSection + "]");
  }
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& section : file.all_sections()) {
    nlohmann::ordered_json values = nlohmann::ordered_json::object();
    for (const auto& [key, value] : section.entries) values[key] = value;
    root[section.name] = std::move(values);
  }
  root[kSection]["Input Devices"] = input_devices;
  root[kSection]["Output Devices"] = output_devices;
  return root.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

using nlohmann::json;

// How a field of the GUI's configuration is taken.
enum class Conversion {
  text,         // text form of a string or a number
  as_sent,      // a string, unchanged
  integer,      // a number (truncated) or a string holding a decimal integer
  number,       // a number or a string holding a decimal number
  password,     // Base64 text of the UTF-8 bytes
  instance_id,  // a string; "none" becomes empty
};

using Target =
    std::variant<std::string Config::*, long long Config::*, double Config::*, Number Config::*>;

struct Field {
  const char* name;
  Conversion conversion;
  Target target;
};

const Field kFields[] = {
    {"kelo_api_key", Conversion::text, &Config::kelo_api_key},
    {"email_user", Conversion::text, &Config::email_user},
    {"email_from", Conversion::text, &Config::email_from},
    {"email_pwd", Conversion::password, &Config::email_pwd},
    {"email_server", Conversion::text, &Config::email_server},
    {"email_port", Conversion::integer, &Config::email_port},
    {"email_security", Conversion::as_sent, &Config::email_security},
    {"email_authentication", Conversion::integer, &Config::email_authentication},
    {"tone_offset", Conversion::number, &Config::tone_offset},
    {"email_priority", Conversion::as_sent, &Config::email_priority},
    {"mp3_bitrate", Conversion::as_sent, &Config::mp3_bitrate},
    {"bcc", Conversion::integer, &Config::bcc},
    {"copy_from_email", Conversion::integer, &Config::copy_from_email},
    {"update_interval", Conversion::number, &Config::update_interval},
    {"audio_channel", Conversion::as_sent, &Config::audio_channel},
    {"start_headless", Conversion::integer, &Config::start_headless},
    {"allow_remote_access", Conversion::integer, &Config::allow_remote_access},
    {"gui_remote_access_port", Conversion::integer, &Config::gui_remote_access_port},
    {"email_send_sequential", Conversion::as_sent, &Config::email_send_sequential},
    {"upload_ftp_server", Conversion::as_sent, &Config::upload_ftp_server},
    {"upload_ftp_port", Conversion::integer, &Config::upload_ftp_port},
    {"upload_ftp_username", Conversion::as_sent, &Config::upload_ftp_username},
    {"upload_ftp_password", Conversion::password, &Config::upload_ftp_password},
    {"upload_ftp_remote_path", Conversion::as_sent, &Config::upload_ftp_remote_path},
    {"upload_file_prefix", Conversion::as_sent, &Config::upload_file_prefix},
    {"instance_id", Conversion::instance_id, &Config::instance_id},
};

class FieldError : public std::invalid_argument {
 public:
  FieldError(const char* field, const std::string& problem)
      : std::invalid_argument("configuration field \"" + std::string(field) + "\": " + problem) {}
};

std::string text_form(const char* name, const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::number_integer:
      return std::to_string(value.get<long long>());
    case json::value_t::number_unsigned:
      return std::to_string(value.get<unsigned long long>());
    case json::value_t::number_float:
      return double_text(value.get<double>());
    default:
      throw FieldError(name,
                       std::string("expected a string or a number, not ") + value.type_name());
  }
}

std::string as_sent(const char* name, const json& value) {
  if (!value.is_string()) {
    throw FieldError(name, std::string("expected a string, not ") + value.type_name());
  }
  return value.get<std::string>();
}

long long integer_of(const char* name, const json& value) {
  switch (value.type()) {
    case json::value_t::number_integer:
      return value.get<long long>();
    case json::value_t::number_unsigned: {
      const auto u = value.get<unsigned long long>();
      if (u > static_cast<unsigned long long>(LLONG_MAX)) throw FieldError(name, "out of range");
      return static_cast<long long>(u);
    }
    case json::value_t::number_float: {
      const double d = std::trunc(value.get<double>());
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
        throw FieldError(name, "out of range");
      }
      return static_cast<long long>(d);
    }
    case json::value_t::string:
      if (auto parsed = parse_int(value.get<std::string>())) return *parsed;
      throw FieldError(name, "not an integer: " + value.dump());
    default:
      throw FieldError(name,
                       std::string("expected a number or a string, not ") + value.type_name());
  }
}

double number_of(const char* name, const json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (auto parsed = parse_double(value.get<std::string>())) return *parsed;
    throw FieldError(name, "not a number: " + value.dump());
  }
  throw FieldError(name, std::string("expected a number or a string, not ") + value.type_name());
}

// Converts `value` and assigns it to the field's member of `config`.
void take(const Field& field, const json& value, SettingsStore& store) {
  using Value = std::variant<std::string, long long, double>;
  Value converted;
  switch (field.conversion) {
    case Conversion::text:
      converted = text_form(field.name, value);
      break;
    case Conversion::as_sent:
      converted = as_sent(field.name, value);
      break;
    case Conversion::integer:
      converted = integer_of(field.name, value);
      break;
    case Conversion::number:
      converted = number_of(field.name, value);
      break;
    case Conversion::password: {
      auto plain = decode_password(text_form(field.name, value));
      if (!plain) throw FieldError(field.name, "not Base64 of UTF-8 text");
      converted = std::move(*plain);
      break;
    }
    case Conversion::instance_id: {
      std::string id = as_sent(field.name, value);
      if (id == "none") id.clear();
      converted = std::move(id);
      break;
    }
  }
  store.update([&](Config& config) {
    std::visit(
        [&](auto member) {
          using Member = std::remove_reference_t<decltype(config.*member)>;
          if constexpr (std::is_same_v<Member, Number>) {
            config.*member = Number(std::get<double>(converted));
          } else {
            config.*member = std::get<Member>(converted);
          }
        },
        field.target);
  });
}

}  // namespace

void receive_config_fields(SettingsStore& store, std::string_view data) {
  json root;
  try {
    root = json::parse(data);
  } catch (const json::parse_error& e) {
    throw std::invalid_argument(std::string("configuration data is not JSON: ") + e.what());
  }
  if (!root.is_object() || !root.contains(kSection) || !root[kSection].is_object()) {
    throw std::invalid_argument("configuration data has no object \"Section1\"");
  }
  const json& fields = root[kSection];
  for (const Field& field : kFields) {
    const auto found = fields.find(field.name);
    if (found == fields.end()) throw FieldError(field.name, "missing");
    take(field, *found, store);
  }
}

}  // namespace halvik
