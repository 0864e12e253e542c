#include "tonesource/remote_tones.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/files.h"
#include "base/installation.h"
#include "base/local_time.h"
#include "base/logger.h"
#include "base/text_form.h"
#include "detect/station.h"
#include "detect/tone_loader.h"
#include "tonesource/remote_config.h"
#include "tonesource/tone_cipher.h"
#include "tonesource/tone_fetch.h"

namespace halvik {

namespace {

constexpr std::string_view kWorkingFile = "temp";

// The remote attempt ends here and the local read takes over.
struct FallBack {};

std::string without_nul_bytes(std::string text) {
  std::erase(text, '\0');
  return text;
}

}  // namespace

std::optional<std::string> RemoteToneSource::http_proxy() const {
  std::lock_guard lock(mutex_);
  return http_proxy_;
}

std::optional<ToneFile> RemoteToneSource::readtonefile(Station& station) {
  std::lock_guard lock(mutex_);
  Attempt attempt = read_remote(station);
  if (attempt.fell_back) return read_local_tonefile(station);
  return std::move(attempt.file);
}

RemoteToneSource::Attempt RemoteToneSource::read_remote(Station& station) {
  const auto temp = station.path(kWorkingFile);
  std::string text;
  try {
    const std::optional<RemoteConfig> config = read_remote_config(station.path("remote.cfg"));
    if (!config) throw FallBack{};
    if (!config->proxy.empty()) http_proxy_ = config->proxy;

    FetchOptions options;
    options.http_proxy = http_proxy_;
    options.ca_bundle = installation_setting("CA_BUNDLE");
    std::string bytes;
    try {
      bytes = fetch_url(config->url, options);
    } catch (const FetchError&) {
      throw FallBack{};
    }
    // The fetched bytes, and the deciphered text after them, are for the
    // station's owner only.
    replace_file(temp, bytes, {.owner_only = true});

    if (!config->key.empty()) {
      try {
        std::string plain = without_nul_bytes(decipher_tone_file(bytes, config->key));
        replace_file(temp, plain, {.owner_only = true});
        bytes = std::move(plain);
      } catch (const ToneCipherError& e) {
        // Used as it came: a publisher may serve a plain file to keyed stations.
        print_trace("readtonefile", e);
      }
    }

    std::optional<std::string> stored = read_file(temp);
    if (!stored || !valid_utf8(*stored)) throw FallBack{};
    text = std::move(*stored);
    for (const auto& section : repeated_section_lines(text))
      station.warn_user(std::string(kTonesWarningTitle),
                        section + " found more than once in tones.cfg.  Please fix tones.cfg file",
                        " -  ");
  } catch (...) {
    // Not configured, not reachable or not readable: silently the local read.
    return {true, std::nullopt};
  }

  ToneFile file;
  try {
    file.parsed = SettingsFile::parse(text);
    file.names = file.parsed.sections();
  } catch (const std::exception& e) {
    print_trace("readtonefile", e);
    return {false, std::nullopt};
  }
  if (file.names.empty()) {
    // An empty answer (a broken server, a wrong publication) must not take
    // every tone set away from the station and from tones.cfg.
    print("The remote tone file holds no tone sets; tones.cfg is kept and read instead");
    return {true, std::nullopt};
  }
  return {false, take_over_tones_cfg(station, std::move(file))};
}

ToneFile RemoteToneSource::take_over_tones_cfg(Station& station, ToneFile file) {
  const auto temp = station.path(kWorkingFile);
  const auto tones = station.path("tones.cfg");
  // tones.cfg is replaced by one rename, so a reader (or a crash) never finds
  // it missing or half written; the messages are those of a removal followed
  // by a rename.
  std::error_code ec;
  const bool existed = std::filesystem::exists(std::filesystem::symlink_status(tones, ec));
  const int renamed = std::rename(temp.c_str(), tones.c_str());
  const int rename_error = errno;
  if (!existed || renamed != 0) {
    const int removal_error = existed ? rename_error : ENOENT;
    print_trace("readtonefile",
                std::system_error(removal_error, std::generic_category(), "remove tones.cfg"));
    print(
        "could note delete tones.cfg - insufficient permissions, in use, or it may not have "
        "existed");
  }
  if (renamed != 0)
    print_trace("readtonefile", std::system_error(rename_error, std::generic_category(),
                                                  "rename temp to tones.cfg"));
  print("Successfully retrieved remote tone info at " + display_time(station.clock.now()));
  return file;
}

void install_remote_tone_source(Station& station) {
  auto source = std::make_shared<RemoteToneSource>();
  station.tone_file_source = [source](Station& s) { return source->readtonefile(s); };
}

}  // namespace halvik
