/*
 * Reads per-installation values from environment variables prefixed "HALVIK_", using the fallback
 * when unset or empty.
 */
#include "base/installation.h"

#include <cstdlib>

namespace halvik {

std::string installation_setting(std::string_view name, std::string_view fallback) {
  std::string variable = "HALVIK_" + std::string(name);
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

}  // namespace halvik
