/*
 * Makes a self-signed certificate and key with the openssl command line.
 */
#include "support/certificate.h"

#include <stdexcept>

#include "base/process.h"

namespace halvik::test {

Certificate make_certificate(const TempDir& dir, const std::string& name,
                             const std::string& common_name, const std::string& alt_names) {
  Certificate c{dir / (name + ".pem"), dir / (name + ".key")};
  // Makes an unencrypted P-256 key (-nodes) and a certificate valid for two days. The CN and
  // subjectAltName come from the caller.
  int status = system_processes().run_and_wait(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-days", "2", "-subj", "/CN=" + common_name, "-addext",
       "subjectAltName=" + alt_names, "-keyout", c.key.string(), "-out", c.cert.string()});
  // A nonzero openssl exit throws, so no Certificate is returned for a failed run.
  if (status != 0) throw std::runtime_error("openssl req -x509 failed");
  return c;
}

}  // namespace halvik::test
