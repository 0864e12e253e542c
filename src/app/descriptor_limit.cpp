/*
 * Lifts the process's soft open-file limit to its hard limit with getrlimit and setrlimit, and
 * reports a failure as a message instead of throwing.
 */
#include "app/descriptor_limit.h"

#include <cerrno>
#include <cstring>

namespace halvik {

std::optional<std::string> raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::string("cannot read the limit of open files: ") + std::strerror(errno);
  // Already at the hard limit: nothing to raise.
  if (limit.rlim_cur == limit.rlim_max) return std::nullopt;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return "cannot raise the limit of open files from " + std::to_string(before) + ": " +
           std::strerror(errno);
  return std::nullopt;
}

}  // namespace halvik
