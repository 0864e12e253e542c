/*
 * Reads whole files and saves them so a crash or reader never meets a half-written file.
 * replace_file writes the text to a fresh temporary file beside the target, flushes it, renames it
 * over the target and then syncs the folder with sync_folder so the new name survives a power
 * loss. Only when the folder refuses new files does it truncate and rewrite the existing file in
 * place. Every failure becomes a FileError whose text ends with the system's reason for errno, as
 * reason() gives it.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <system_error>

namespace halvik {

namespace {

std::string reason(int error) {
  return std::generic_category().message(error);
}

// Writes all of `text` to `fd`; false with errno set on failure.
bool write_all(int fd, std::string_view text) {
  // Loops because write may take only part of the text; an interrupted call (EINTR) is retried,
  // and any other failure returns with errno still set by the failing write.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void sync_folder(const std::filesystem::path& folder) {
  // An empty path, as parent_path gives for a bare file name, means the current folder;
  // O_DIRECTORY makes a non-folder fail to open, and any failure is ignored.
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::error_code ec;
  // With the error_code forms, a path whose status cannot be checked counts as absent and yields
  // nullopt rather than throwing.
  if (!std::filesystem::exists(file, ec) || std::filesystem::is_directory(file, ec))
    return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw FileError(file.filename().string() + " cannot be read: " + reason(errno));
  std::string text;
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append(buf, in.gcount());
  if (in.bad()) throw FileError(file.filename().string() + " cannot be read");
  return text;
}

void replace_file(const std::filesystem::path& file, std::string_view text,
                  ReplaceOptions options) {
  const std::string name = file.filename().string();
  auto failure = [&name](std::string_view what, int error) {
    return FileError(name + ": cannot be written: " + std::string(what) + ": " + reason(error));
  };

  std::filesystem::path target = file;
  std::error_code ec;
  // Resolving the link makes the rename replace the file it points to and keeps the link; if
  // canonical fails, target stays the link path itself.
  if (std::filesystem::is_symlink(file, ec)) {
    auto resolved = std::filesystem::canonical(file, ec);
    if (!ec) target = resolved;
  }
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  // When the file does not exist, `existing` stays zeroed and this mode is used only with
  // owner_only, because the fchmod below runs only with owner_only or an existing file.
  const mode_t mode = options.owner_only ? S_IRUSR | S_IWUSR : existing.st_mode & 07777;

  std::random_device random;
  std::filesystem::path temp;
  int fd = -1;
  int open_error = 0;
  // Up to 100 random names such as "config.cfg.1a2b3c4d.tmp" are tried; O_EXCL guarantees a new
  // file, and only a name clash (EEXIST) tries again.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
    temp = target;
    temp += suffix;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                options.owner_only ? 0600 : 0666);
    open_error = errno;
    if (fd < 0 && open_error != EEXIST) break;
  }

  if (fd < 0) {
    // The folder is not ours to create files in: rewrite the file in place
    // when it is writable. Not atomic, but the only way to save at all.
    if (exists && (open_error == EACCES || open_error == EPERM || open_error == EROFS)) {
      const int in_place = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (in_place < 0) throw failure("cannot open it", errno);
      if (options.owner_only) ::fchmod(in_place, S_IRUSR | S_IWUSR);
      const bool ok = write_all(in_place, text) && ::fsync(in_place) == 0;
      // errno is taken before close, which could change it.
      const int error = errno;
      ::close(in_place);
      if (!ok) throw failure("write failed", error);
      return;
    }
    throw failure("cannot create a file beside it", open_error);
  }

  // Takes errno before close or unlink can change it. fd is set to -1 after the explicit close, so
  // a failing close or rename does not close it twice.
  auto abandon = [&](std::string_view what) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw failure(what, error);
  };
  if (options.owner_only || exists) {
    if (::fchmod(fd, mode) != 0) abandon("cannot set its access rights");
  }
  if (exists) {
    // Keep the owner and group; a process that may not (not root) keeps what
    // it can: the group where it is a member, else the file becomes its own.
    if (::fchown(fd, existing.st_uid, existing.st_gid) != 0)
      (void)!::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
  }
  if (!write_all(fd, text)) abandon("write failed");
  if (::fsync(fd) != 0) abandon("cannot flush it to disk");
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) abandon("cannot close it");
  // The temporary file sits in the target's own folder, so rename replaces the target in one step.
  if (::rename(temp.c_str(), target.c_str()) != 0) abandon("cannot replace it");
  sync_folder(target.parent_path());
}

std::optional<std::string> folder_write_problem(const std::filesystem::path& folder) {
  // The process id in the name keeps probes of concurrent processes apart; O_EXCL refuses an
  // existing file.
  const std::filesystem::path probe =
      folder / (".halvik-write-check." + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return reason(errno);
  const bool written = write_all(fd, "x");
  const int write_error = errno;
  const bool closed = ::close(fd) == 0;
  // When close succeeded, errno here may be stale, but close_error is then unused.
  const int close_error = errno;
  ::unlink(probe.c_str());
  if (!written) return reason(write_error);
  if (!closed) return reason(close_error);
  return std::nullopt;
}

}  // namespace halvik
