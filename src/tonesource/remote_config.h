#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace halvik {

// What remote.cfg says about the remote tone file. Only the file's first
// section counts, whatever its name; values are fetched with "%" expansion,
// so a "%" of the URL is written "%%".
struct RemoteConfig {
  std::string url;    // fetched with a plain GET
  std::string proxy;  // HTTP proxy for http URLs ("host:port"); empty: none of its own
  std::string key;    // tone file key; empty: the file is plain text
};

// Reads remote.cfg. Nothing when the file is absent, unreadable or rejected,
// has no section, or its first section has no `URL` that can be fetched
// (an empty one included). `Proxy` and `key` are empty when they cannot be
// fetched.
std::optional<RemoteConfig> read_remote_config(const std::filesystem::path& file);

}  // namespace halvik
