#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace halvik::test {

// A self-signed certificate and its key, made by `openssl req -x509`.
struct Certificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};
// Makes a certificate for `common_name` whose subjectAltName is `alt_names`
// (e.g. "DNS:localhost,IP:127.0.0.1"), into `dir` under the stem `name`.
Certificate make_certificate(const TempDir& dir, const std::string& name,
                             const std::string& common_name, const std::string& alt_names);

}  // namespace halvik::test
