#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvik {

// A server's public host key: its type name (such as "ssh-ed25519") and the
// key in Base64, as they stand in a known-hosts line.
struct HostKey {
  std::string type;
  std::string base64;
  friend bool operator==(const HostKey&, const HostKey&) = default;
};

// The keys that the known-hosts text (OpenSSH format: host names separated
// by commas, key type, key, optional comment; LF, CR LF or CR line ends)
// holds for `name`. Names are matched exactly as written, or against hashed
// entries ("|1|salt|hash"). Comments, blank lines, marker lines ("@...") and
// lines that are not entries are skipped.
std::vector<HostKey> known_host_keys(std::string_view text, std::string_view name);

// The name a server is known by in a known-hosts file: `host` itself on
// port 22, else OpenSSH's "[host]:port".
std::string known_host_name(std::string_view host, int port);

// The known-hosts text with an entry for `name` added as its last line; the
// lines already there stay as they are.
std::string add_known_host(std::string_view text, std::string_view name, const HostKey& key);

// The key's fingerprint as OpenSSH shows it ("SHA256:" and the unpadded
// Base64 of the SHA-256 of the key), or "(unreadable key)".
std::string host_key_fingerprint(const HostKey& key);

}  // namespace halvik
