#include "notify/known_hosts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>

#include "base/base64.h"
#include "base/text.h"

namespace halvik {

namespace {

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    size_t end = line.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(i, end - i));
    i = end;
  }
  return fields;
}

// "|1|<salt>|<hash>": the HMAC-SHA1 of the name, keyed with the salt.
bool hashed_name_matches(std::string_view pattern, std::string_view name) {
  if (pattern.substr(0, 3) != "|1|") return false;
  size_t bar = pattern.find('|', 3);
  if (bar == std::string_view::npos) return false;
  auto salt = base64_decode(pattern.substr(3, bar - 3));
  auto hash = base64_decode(pattern.substr(bar + 1));
  if (!salt || !hash || hash->size() != 20) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest, &length))
    return false;
  return length == hash->size() &&
         std::equal(digest, digest + length, hash->begin(),
                    [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); });
}

bool host_field_matches(std::string_view hosts, std::string_view name) {
  size_t start = 0;
  for (;;) {
    size_t comma = hosts.find(',', start);
    std::string_view pattern = hosts.substr(start, comma - start);
    if (pattern == name || hashed_name_matches(pattern, name)) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

}  // namespace

std::vector<HostKey> known_host_keys(std::string_view text, std::string_view name) {
  std::vector<HostKey> keys;
  for (std::string_view line : split_lines(text)) {
    auto fields = split_fields(line);
    if (fields.size() < 3 || fields[0].front() == '#' || fields[0].front() == '@') continue;
    if (host_field_matches(fields[0], name))
      keys.push_back(HostKey{std::string(fields[1]), std::string(fields[2])});
  }
  return keys;
}

std::string known_host_name(std::string_view host, int port) {
  if (port == 22) return std::string(host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::string add_known_host(std::string_view text, std::string_view name, const HostKey& key) {
  std::string out(text);
  if (!out.empty() && out.back() != '\n' && out.back() != '\r') out += '\n';
  out += std::string(name) + " " + key.type + " " + key.base64 + "\n";
  return out;
}

std::string host_key_fingerprint(const HostKey& key) {
  auto blob = base64_decode(key.base64);
  if (!blob || blob->empty()) return "(unreadable key)";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob->data()), blob->size(), digest);
  std::string text =
      base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

}  // namespace halvik
