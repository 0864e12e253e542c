#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "detect/tone_file.h"
#include "tonesource/remote_config.h"
#include "tonesource/tone_source_context.h"

namespace halvik {

// The remote tone file named by remote.cfg, which a station reloads from
// when it can be fetched and reads as tone sets (else the station reads its
// local tones.cfg).
//
// A remote file that reads (after deciphering with `key`) replaces tones.cfg,
// so the local read always has the last remote file to fall back on. The
// fetched bytes land in the working file "temp" (owner-only) first. Without
// a usable remote.cfg the local read runs without a word; a remote file that
// is refused (fetch, certificate, status, size, redirect, wrong key, not
// tone sets) logs why in one line.
class RemoteToneSource {
 public:
  // The remote file, or nothing when there is no usable remote.cfg or the
  // file was refused: then the station reads tones.cfg. Attempts never
  // overlap, so two reloads never share `temp`.
  std::optional<ToneFile> read_remote(const ToneSourceContext& station);

  // The proxy installed by the last `Proxy` of remote.cfg: kept for the rest
  // of the run, replaced by a later one, never removed.
  std::optional<std::string> http_proxy() const;

 private:
  // The remote file as tone sets; throws what refuses it.
  ToneFile fetch_tone_file(const ToneSourceContext& station, const RemoteConfig& config);
  ToneFile take_over_tones_cfg(const ToneSourceContext& station, ToneFile file);

  mutable std::mutex mutex_;
  std::optional<std::string> http_proxy_;
};

}  // namespace halvik
