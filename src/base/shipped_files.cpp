/*
 * Tries share/halvik and then the executable's own folder (both found through /proc/self/exe),
 * then the compiled-in source tree; the first existing directory is returned.
 */
#include "base/shipped_files.h"

#include <system_error>
#include <vector>

namespace halvik {

std::filesystem::path shipped_folder(std::string_view name) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::vector<std::filesystem::path> candidates;
  if (!ec) {
    const std::filesystem::path bin = exe.parent_path();
    candidates.push_back(bin.parent_path() / "share" / "halvik" / name);
    candidates.push_back(bin / name);
  }
#ifdef HALVIK_SOURCE_TREE
  candidates.push_back(std::filesystem::path(HALVIK_SOURCE_TREE) / name);
#endif
  for (const auto& c : candidates)
    if (std::filesystem::is_directory(c, ec)) return c;
  // With no readable executable path and no source tree, the bare name is returned, relative to
  // the working folder.
  return candidates.empty() ? std::filesystem::path(name) : candidates.front();
}

}  // namespace halvik
