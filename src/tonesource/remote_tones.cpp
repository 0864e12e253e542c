#include "tonesource/remote_tones.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/files.h"
#include "base/local_time.h"
#include "base/logger.h"
#include "base/text_form.h"
#include "detect/tone_loader.h"
#include "tonesource/remote_config.h"
#include "tonesource/tone_cipher.h"
#include "tonesource/tone_fetch.h"

namespace halvik {

namespace {

constexpr std::string_view kWorkingFile = "temp";
// A reason quotes at most this much of what a server or a parser said.
constexpr size_t kReasonLimit = 300;

// The remote file is not used this time; `reason` completes "The remote tone
// file ..." in the log.
struct Refused {
  std::string reason;
};

std::string without_nul_bytes(std::string text) {
  std::erase(text, '\0');
  return text;
}

// What a server or a parser said, fit for one log line.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  if (text.size() > kReasonLimit) text = text.substr(0, kReasonLimit) + "...";
  return text;
}

}  // namespace

std::optional<std::string> RemoteToneSource::http_proxy() const {
  std::lock_guard lock(mutex_);
  return http_proxy_;
}

std::optional<ToneFile> RemoteToneSource::read_remote(const ToneSourceContext& station) {
  std::lock_guard lock(mutex_);
  std::optional<RemoteConfig> config;
  try {
    config = read_remote_config(station.path("remote.cfg"));
  } catch (const std::exception&) {
  }
  // No remote source configured: the local read, without a word.
  if (!config) return std::nullopt;
  if (!config->proxy.empty()) http_proxy_ = config->proxy;

  // Whatever keeps the remote file out says why in one line (never with the
  // URL, which may hold a password, nor the key); tones.cfg, the last file
  // that read, is what the station then runs on.
  std::string reason;
  try {
    ToneFile file = fetch_tone_file(station, *config);
    return take_over_tones_cfg(station, std::move(file));
  } catch (const Refused& refused) {
    reason = refused.reason;
  } catch (const std::exception& e) {
    reason = "could not be used: " + one_line(e.what());
  }
  print("The remote tone file " + reason + "; tones.cfg is kept and read instead");
  return std::nullopt;
}

ToneFile RemoteToneSource::fetch_tone_file(const ToneSourceContext& station,
                                           const RemoteConfig& config) {
  const auto temp = station.path(kWorkingFile);
  FetchOptions options;
  options.http_proxy = http_proxy_;
  std::string bytes;
  try {
    bytes = fetch_url(config.url, options);
  } catch (const FetchError& e) {
    throw Refused{"could not be fetched: " + one_line(e.what())};
  }
  // The fetched bytes, and the deciphered text after them, are for the
  // station's owner only.
  replace_file(temp, bytes, {.owner_only = true});

  if (!config.key.empty()) {
    try {
      std::string plain = without_nul_bytes(decipher_tone_file(bytes, config.key));
      replace_file(temp, plain, {.owner_only = true});
      bytes = std::move(plain);
    } catch (const ToneCipherError& e) {
      // Used as it came: a publisher may serve a plain file to keyed stations.
      print_trace("readtonefile", e);
    }
  }

  std::optional<std::string> stored = read_file(temp);
  if (!stored) throw Refused{"could not be kept in the working file " + std::string(kWorkingFile)};
  if (!valid_utf8(*stored))
    throw Refused{config.key.empty() ? "is not UTF-8 text"
                                     : "is not UTF-8 text once deciphered (a wrong key?)"};
  const std::string& text = *stored;
  const auto repeated = repeated_section_lines(text);
  for (const auto& section : repeated)
    station.warn(std::string(kTonesWarningTitle),
                 section + " found more than once in tones.cfg.  Please fix tones.cfg file",
                 " -  ");
  if (!repeated.empty())
    throw Refused{"does not read as tone sets: " + one_line(repeated.front()) +
                  " occurs more than once"};

  ToneFile file;
  try {
    file = ToneFile::parse(text);
  } catch (const std::exception& e) {
    throw Refused{"does not read as tone sets: " + one_line(e.what())};
  }
  // An empty answer (a broken server, a wrong publication) must not take
  // every tone set away from the station and from tones.cfg.
  if (file.names.empty()) throw Refused{"holds no tone sets"};
  // A section the tone tables cannot take (a page of another kind that
  // happens to parse) makes the whole file unfit, as it would at the reload.
  try {
    (void)build_tone_tables(file);
  } catch (const std::exception& e) {
    throw Refused{"does not read as tone sets: " + one_line(e.what())};
  }
  return file;
}

ToneFile RemoteToneSource::take_over_tones_cfg(const ToneSourceContext& station, ToneFile file) {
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

}  // namespace halvik
