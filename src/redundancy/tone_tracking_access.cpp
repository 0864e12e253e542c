/*
 * Provides the ways of reaching the tone tracking file behind ToneTrackingFile, picked by
 * open_tone_tracking_file from file_access and ftp_port. The FTP and SFTP variants keep a copy of
 * the state and log in anew for each read or append, closing the session afterwards. The local
 * variant reads the whole file at once and appends with a single write on a descriptor opened in
 * append mode.
 */
#include "redundancy/tone_tracking_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "notify/ftp_client.h"
#include "notify/sftp_client.h"
#include "redundancy/shared_files.h"

namespace halvik {

namespace fs = std::filesystem;

namespace {

class FtpToneTracking : public ToneTrackingFile {
 public:
  explicit FtpToneTracking(const RedundancyState& state) : state_(state) {}
  std::string read_all() override {
    // A fresh login per call means no connection is held between the alert worker's reads and
    // appends.
    FtpClient ftp(redundancy_ftp_login(state_));
    ftp.open();
    std::string text = ftp.retrieve(state_.tone_tracking_file);
    ftp.quit();
    return text;
  }
  void append(std::string_view line) override {
    FtpClient ftp(redundancy_ftp_login(state_));
    ftp.open();
    ftp.append(state_.tone_tracking_file, line);
    ftp.quit();
  }

 private:
  const RedundancyState state_;  // a copy: the object may outlive its caller's state
};

class SftpToneTracking : public ToneTrackingFile {
 public:
  SftpToneTracking(fs::path workdir, const RedundancyState& state)
      : workdir_(std::move(workdir)), state_(state) {}
  std::string read_all() override {
    auto sftp = connect();
    std::string text = sftp->get(state_.tone_tracking_file);
    sftp->close();
    return text;
  }
  void append(std::string_view line) override {
    auto sftp = connect();
    sftp->append(state_.tone_tracking_file, line);
    sftp->close();
  }

 private:
  std::unique_ptr<SftpConnection> connect() {
    return connect_sftp(workdir_, state_.ftp_server, state_.ftp_username, state_.ftp_password);
  }
  fs::path workdir_;
  const RedundancyState state_;  // a copy: the object may outlive its caller's state
};

class LocalToneTracking : public ToneTrackingFile {
 public:
  explicit LocalToneTracking(fs::path file) : file_(std::move(file)) {}
  std::string read_all() override {
    auto text = read_file(file_);
    // read_file gives no value for an absent file, which is turned into a FileError here.
    if (!text) throw FileError("cannot read " + file_.string() + ": no such file");
    return *text;
  }
  void append(std::string_view line) override {
    // O_APPEND puts each write at the current end even with other writers, O_CREAT with 0644 makes
    // an absent file, and O_CLOEXEC keeps the descriptor out of started processes.
    int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw FileError("cannot open " + file_.string() + ": " + std::strerror(errno));
    ssize_t written = ::write(fd, line.data(), line.size());
    // errno is saved before close, which may overwrite it.
    int write_error = errno;
    // close runs before either throw, so the descriptor is released on every path.
    bool closed = ::close(fd) == 0;
    // A result of -1 reports the saved errno; a smaller non-negative count, such as 5 of 20 bytes,
    // reports a cut-short line.
    if (written != static_cast<ssize_t>(line.size()))
      throw FileError("cannot append to " + file_.string() + ": " +
                      (written < 0 ? std::strerror(write_error) : "the line was cut short"));
    // A close failure is reported only when the write itself succeeded, with errno as close left
    // it.
    if (!closed)
      throw FileError("cannot append to " + file_.string() + ": " + std::strerror(errno));
  }

 private:
  fs::path file_;
};

}  // namespace

std::unique_ptr<ToneTrackingFile> open_tone_tracking_file(const fs::path& workdir,
                                                          const RedundancyState& state) {
  // ftp with port 22 gives SFTP, ftp on any other port gives FTP, local gives the resolved path,
  // anything else nullptr.
  if (state.file_access == "ftp") {
    if (state.uses_sftp()) return std::make_unique<SftpToneTracking>(workdir, state);
    return std::make_unique<FtpToneTracking>(state);
  }
  if (state.file_access == "local")
    return std::make_unique<LocalToneTracking>(
        local_tracking_path(workdir, state.tone_tracking_file));
  return nullptr;
}

}  // namespace halvik
