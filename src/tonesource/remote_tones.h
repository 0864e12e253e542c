#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "detect/tone_file.h"
#include "tonesource/remote_config.h"

namespace halvik {

struct Station;

// The tone file a station reloads from: the remote tone file named by
// remote.cfg when it can be fetched and reads as tone sets, else the local
// tones.cfg.
//
// A remote file that reads (after deciphering with `key`) replaces tones.cfg,
// so the local read always has the last remote file to fall back on. The
// fetched bytes land in the working file "temp" (owner-only) first. Without
// a usable remote.cfg the local read runs without a word; a remote file that
// is refused (fetch, certificate, status, size, redirect, wrong key, not
// tone sets) logs why in one line, and the local read runs.
class RemoteToneSource {
 public:
  // Attempts never overlap, so two reloads never share `temp`.
  std::optional<ToneFile> readtonefile(Station& station);

  // The proxy installed by the last `Proxy` of remote.cfg: kept for the rest
  // of the run, replaced by a later one, never removed.
  std::optional<std::string> http_proxy() const;

 private:
  struct Attempt {
    bool fell_back = false;  // the remote source was not usable this time
    std::optional<ToneFile> file;
  };
  Attempt read_remote(Station& station);
  // The remote file as tone sets; throws what refuses it.
  ToneFile fetch_tone_file(Station& station, const RemoteConfig& config);
  ToneFile take_over_tones_cfg(Station& station, ToneFile file);

  mutable std::mutex mutex_;
  std::optional<std::string> http_proxy_;
};

// Makes every reload of `station` read through a RemoteToneSource of its own.
void install_remote_tone_source(Station& station);

}  // namespace halvik
