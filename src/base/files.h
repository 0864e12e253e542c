#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvik {

// A file that cannot be read or written; the text names the file and the reason.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole content of `file`, or nothing when it does not exist (or is a
// folder). Throws FileError when it exists but cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& file);

struct ReplaceOptions {
  // Access rights for the owner only (0600), whatever the old file had.
  bool owner_only = false;
};

// Replaces `file` with `text` as a whole, so a crash or a concurrent reader
// never sees a torn file: the text goes to a new file in the same folder,
// which is flushed to disk and renamed over `file`. The replaced file's
// access rights, owner and group are kept (as far as this process may set
// them). A symbolic link is written through, not replaced. Where the folder
// does not let us create the new file but `file` itself is writable, the file
// is rewritten in place instead. Throws FileError naming `file` and the reason
// when it cannot be written; the old file then stays as it was.
void replace_file(const std::filesystem::path& file, std::string_view text,
                  ReplaceOptions options = {});

// Flushes the names in `folder` (files created, renamed or removed there) to
// disk, so they survive a power failure as the files' contents do. Best
// effort: a folder that cannot be opened is left as it is.
void sync_folder(const std::filesystem::path& folder);

// Why this process cannot create files in `folder`, or nothing when it can:
// a file is created there, written and removed again. Permission bits alone
// do not tell (root, read-only mounts, a full disk, a link to elsewhere).
std::optional<std::string> folder_write_problem(const std::filesystem::path& folder);

}  // namespace halvik
