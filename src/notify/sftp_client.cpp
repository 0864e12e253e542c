#include "notify/sftp_client.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/installation.h"
#include "base/logger.h"
#include "base/text_form.h"
#include "notify/known_hosts.h"

namespace halvik {

namespace fs = std::filesystem;

namespace {

constexpr long kTimeoutSeconds = 10;
constexpr size_t kChunk = 32768;

// One writer of the known-hosts file at a time inside the station; each
// write re-reads the file, so two new hosts learnt at once both stay.
std::mutex& known_hosts_mutex() {
  static std::mutex mutex;
  return mutex;
}

fs::path known_hosts_path(const fs::path& workdir) {
  return workdir / "logfiles" / "known_hosts";
}

// The known-hosts text, creating the file empty when it does not exist.
std::string load_known_hosts(const fs::path& file) {
  std::lock_guard lock(known_hosts_mutex());
  if (auto text = read_file(file)) return *text;
  fs::create_directories(file.parent_path());
  replace_file(file, "");
  return "";
}

void remember_host(const fs::path& file, const std::string& name, const HostKey& key) {
  std::lock_guard lock(known_hosts_mutex());
  std::string text = read_file(file).value_or("");
  if (!known_host_keys(text, name).empty()) return;  // learnt meanwhile
  replace_file(file, add_known_host(text, name, key));
}

// A server name that cannot change the user, the port or the known-hosts
// line it is stored under.
void check_server_name(const std::string& server) {
  if (server.empty()) throw TransferError("ConnectionError", "no SFTP server given");
  for (unsigned char c : server)
    if (c <= ' ' || c == 0x7f || c == '@' || c == ',' || c == '#' || c == '|' || c == '/')
      throw TransferError("ConnectionError", "not a server name: " + server);
}

// The host key algorithms that can show a stored key of `type`.
std::string algorithms_for(const std::string& type) {
  if (type == "ssh-rsa") return "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
  return type;
}

std::string sftp_error_text(int code) {
  switch (code) {
    case SSH_FX_EOF:
      return "end of file";
    case SSH_FX_NO_SUCH_FILE:
      return "no such file";
    case SSH_FX_PERMISSION_DENIED:
      return "permission denied";
    case SSH_FX_FAILURE:
      return "failure";
    case SSH_FX_BAD_MESSAGE:
      return "bad message";
    case SSH_FX_NO_CONNECTION:
      return "no connection";
    case SSH_FX_CONNECTION_LOST:
      return "connection lost";
    case SSH_FX_OP_UNSUPPORTED:
      return "operation unsupported";
    case SSH_FX_INVALID_HANDLE:
      return "invalid handle";
    case SSH_FX_NO_SUCH_PATH:
      return "no such path";
    case SSH_FX_FILE_ALREADY_EXISTS:
      return "file already exists";
    case SSH_FX_WRITE_PROTECT:
      return "write protected";
    case SSH_FX_NO_MEDIA:
      return "no media";
    default:
      return "error " + std::to_string(code);
  }
}

// libssh waits without end for a server that stops answering once the
// connection stands. The watchdog ends such a wait: armed around each
// blocking call, it shuts the socket down when the call takes longer than
// its limit, and the call fails.
class Watchdog {
 public:
  Watchdog() : thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void arm(int fd, std::chrono::seconds limit) {
    {
      std::lock_guard lock(mutex_);
      fd_ = fd;
      deadline_ = std::chrono::steady_clock::now() + limit;
    }
    changed_.notify_all();
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    deadline_.reset();
  }
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (!deadline_) {
        changed_.wait(lock);
      } else if (changed_.wait_until(lock, *deadline_) == std::cv_status::timeout && deadline_ &&
                 std::chrono::steady_clock::now() >= *deadline_) {
        ::shutdown(fd_, SHUT_RDWR);  // the fd stays open: the owner closes it
        fired_ = true;
        deadline_.reset();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  int fd_ = -1;
  bool fired_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

int sftp_port() {
  auto port = parse_int(installation_setting("SFTP_PORT", "22"));
  return port && *port > 0 && *port < 65536 ? static_cast<int>(*port) : 22;
}

struct SftpConnection::Impl {
  std::string server;
  ssh_session session = nullptr;
  sftp_session sftp = nullptr;
  // Started once the connection stands; stopped before the socket is closed.
  std::unique_ptr<Watchdog> watchdog;

  ~Impl() { close(); }

  // Runs one blocking libssh call with the time limit of a wait.
  template <typename F>
  auto wait(F&& call) {
    if (!watchdog) return call();
    watchdog->arm(ssh_get_fd(session), std::chrono::seconds(kTimeoutSeconds));
    auto result = call();
    watchdog->disarm();
    return result;
  }

  void close() {
    const bool timed_out = watchdog && watchdog->fired();
    watchdog.reset();
    if (sftp) sftp_free(sftp);
    sftp = nullptr;
    if (session) {
      if (ssh_is_connected(session) && !timed_out) ssh_disconnect(session);
      ssh_free(session);
    }
    session = nullptr;
  }

  [[noreturn]] void fail(const std::string& what, std::string_view path) {
    if (watchdog && watchdog->fired())
      throw TransferError("TimeoutError", "no answer from " + server + " within " +
                                              std::to_string(kTimeoutSeconds) + " s while " + what +
                                              " " + std::string(path));
    std::string message = what + " " + std::string(path) + " on " + server + " failed";
    if (sftp) message += ": " + sftp_error_text(sftp_get_error(sftp));
    if (session) {
      std::string detail = ssh_get_error(session);
      if (!detail.empty()) message += " (" + detail + ")";
    }
    throw TransferError("TransferError", message);
  }

  sftp_session channel() {
    if (!sftp) throw TransferError("ConnectionError", "the SFTP connection is closed");
    return sftp;
  }

  void write_all(sftp_file file, std::string_view data, std::string_view path) {
    while (!data.empty()) {
      size_t n = std::min(data.size(), kChunk);
      ssize_t written = wait([&] { return sftp_write(file, data.data(), n); });
      if (written <= 0) {
        discard(file);
        fail("writing", path);
      }
      data.remove_prefix(static_cast<size_t>(written));
    }
  }

  // Closes a file after a failure; its own result no longer matters.
  void discard(sftp_file file) {
    wait([&] { return sftp_close(file); });
  }

  // Renames `from` to `to`, replacing `to`: a plain SFTP rename refuses an
  // existing target, so that one is removed first and the rename tried again.
  void rename(const std::string& from, const std::string& to) {
    if (wait([&] { return sftp_rename(channel(), from.c_str(), to.c_str()); }) == SSH_OK) return;
    if (watchdog && watchdog->fired()) fail("renaming", from);
    wait([&] { return sftp_unlink(channel(), to.c_str()); });
    if (wait([&] { return sftp_rename(channel(), from.c_str(), to.c_str()); }) != SSH_OK)
      fail("renaming", from + " to " + to);
  }

  void finish(sftp_file file, std::string_view path) {
    if (wait([&] { return sftp_close(file); }) != SSH_NO_ERROR) fail("closing", path);
  }
};

SftpConnection::SftpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SftpConnection::~SftpConnection() = default;

void SftpConnection::put(std::string_view remote_path, std::string_view data) {
  std::string path(remote_path);
  sftp_file file = impl_->wait([&] {
    return sftp_open(impl_->channel(), path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  });
  if (!file) impl_->fail("opening", path);
  impl_->write_all(file, data, path);
  impl_->finish(file, path);
}

void SftpConnection::put_file(std::string_view remote_path, const fs::path& local) {
  // Written under the part name and renamed once complete and confirmed: a
  // connection cut short leaves only the part file.
  const std::string target(remote_path);
  const std::string path = part_name(remote_path);
  std::FILE* in = std::fopen(local.c_str(), "rb");
  if (!in) throw TransferError("FileNotFoundError", "cannot open " + local.string());
  sftp_file file = impl_->wait([&] {
    return sftp_open(impl_->channel(), path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  });
  if (!file) {
    std::fclose(in);
    impl_->fail("opening", path);
  }
  unsigned long long sent = 0;
  char buffer[kChunk];
  for (;;) {
    size_t n = std::fread(buffer, 1, sizeof buffer, in);
    if (n == 0) break;
    try {
      impl_->write_all(file, std::string_view(buffer, n), path);
    } catch (...) {
      std::fclose(in);
      throw;
    }
    sent += n;
  }
  bool read_failed = std::ferror(in);
  std::fclose(in);
  if (read_failed) {
    impl_->discard(file);
    throw TransferError("FileNotFoundError", "cannot read " + local.string());
  }
  impl_->finish(file, path);
  sftp_attributes attributes =
      impl_->wait([&] { return sftp_stat(impl_->channel(), path.c_str()); });
  if (!attributes) impl_->fail("checking the size of", path);
  unsigned long long size = attributes->size;
  sftp_attributes_free(attributes);
  if (size != sent)
    throw TransferError("TransferError", "size mismatch for " + path + " on " + impl_->server +
                                             ": " + std::to_string(size) +
                                             " != " + std::to_string(sent));
  impl_->rename(path, target);
}

void SftpConnection::append(std::string_view remote_path, std::string_view data) {
  std::string path(remote_path);
  sftp_file file = impl_->wait([&] {
    return sftp_open(impl_->channel(), path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  });
  if (!file) impl_->fail("opening", path);
  // Servers that ignore the append flag still write at the end.
  if (sftp_attributes attributes = impl_->wait([&] { return sftp_fstat(file); })) {
    sftp_seek64(file, attributes->size);
    sftp_attributes_free(attributes);
  }
  impl_->write_all(file, data, path);
  impl_->finish(file, path);
}

std::string SftpConnection::get(std::string_view remote_path) {
  std::string path(remote_path);
  sftp_file file =
      impl_->wait([&] { return sftp_open(impl_->channel(), path.c_str(), O_RDONLY, 0); });
  if (!file) impl_->fail("opening", path);
  std::string text;
  char buffer[kChunk];
  for (;;) {
    ssize_t n = impl_->wait([&] { return sftp_read(file, buffer, sizeof buffer); });
    if (n == 0) break;
    if (n < 0) {
      impl_->discard(file);
      impl_->fail("reading", path);
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  impl_->discard(file);
  return text;
}

std::vector<std::string> SftpConnection::list_names(std::string_view directory) {
  std::string path = directory.empty() ? "." : std::string(directory);
  sftp_dir dir = impl_->wait([&] { return sftp_opendir(impl_->channel(), path.c_str()); });
  if (!dir) impl_->fail("listing", path);
  std::vector<std::string> names;
  while (sftp_attributes entry = impl_->wait([&] { return sftp_readdir(impl_->sftp, dir); })) {
    std::string name = entry->name ? entry->name : "";
    sftp_attributes_free(entry);
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  bool complete = sftp_dir_eof(dir);
  impl_->wait([&] { return sftp_closedir(dir); });
  if (!complete) impl_->fail("listing", path);
  return names;
}

bool SftpConnection::is_directory(std::string_view remote_path) {
  std::string path(remote_path);
  sftp_attributes attributes =
      impl_->wait([&] { return sftp_stat(impl_->channel(), path.c_str()); });
  if (!attributes) return false;
  bool dir = attributes->type == SSH_FILEXFER_TYPE_DIRECTORY;
  sftp_attributes_free(attributes);
  return dir;
}

void SftpConnection::close() {
  impl_->close();
}

namespace {

// A new SSH session to `server`, not yet connected. `algorithms`: the host
// key algorithms to ask for, "" for the library's own list.
ssh_session new_session(const std::string& server, int port, const std::string& username,
                        const std::string& algorithms) {
  ssh_session s = ssh_new();
  if (!s) throw TransferError("ConnectionError", "cannot start an SSH session");
  const long timeout = kTimeoutSeconds;
  const bool no = false;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);  // no ~/.ssh/config
  ssh_options_set(s, SSH_OPTIONS_HOST, server.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  if (!username.empty()) ssh_options_set(s, SSH_OPTIONS_USER, username.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  // The station's own known-hosts file decides; the user's files play no part.
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  if (!algorithms.empty()) ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algorithms.c_str());
  return s;
}

// The host key the connected session `s` was shown.
HostKey offered_key(ssh_session s, const std::string& server) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK)
    throw TransferError("HostKeyError", "no host key from " + server);
  HostKey offered;
  offered.type = ssh_key_type_to_char(ssh_key_type(key));
  char* base64 = nullptr;
  int exported = ssh_pki_export_pubkey_base64(key, &base64);
  ssh_key_free(key);
  if (exported != SSH_OK || !base64)
    throw TransferError("HostKeyError", "unreadable host key from " + server);
  offered.base64 = base64;
  ssh_string_free_char(base64);
  return offered;
}

// Refuses a server that shows another key than the ones stored under `name`.
void check_known_key(const std::string& name, const std::vector<HostKey>& stored,
                     const HostKey& offered) {
  if (std::find(stored.begin(), stored.end(), offered) != stored.end()) return;
  std::string stored_text;
  for (const auto& k : stored)
    stored_text += (stored_text.empty() ? "" : ", ") + k.type + " " + host_key_fingerprint(k);
  print("The host key of " + name + " has changed: stored " + stored_text + ", offered " +
        offered.type + " " + host_key_fingerprint(offered) +
        " - connection refused. If the server's key was changed on purpose, delete the line of " +
        name + " from logfiles/known_hosts to trust the new key.");
  throw TransferError("HostKeyError",
                      "the host key of " + name + " is not the one stored in logfiles/known_hosts");
}

// A server that offers none of the stored kinds of key (its key changed type)
// fails the key exchange: a second connection that takes any key finds out
// which key it shows, so that it is refused as a changed key, not with a bare
// key-exchange error. Returns when that connection fails too.
void check_key_of_another_type(const std::string& server, int port, const std::string& username,
                               const std::string& name, const std::vector<HostKey>& stored) {
  std::unique_ptr<ssh_session_struct, decltype(&ssh_free)> probe(
      new_session(server, port, username, ""), &ssh_free);
  if (ssh_connect(probe.get()) != SSH_OK) return;
  HostKey offered;
  try {
    offered = offered_key(probe.get(), server);
  } catch (const TransferError&) {
    ssh_disconnect(probe.get());
    return;
  }
  ssh_disconnect(probe.get());
  check_known_key(name, stored, offered);
}

}  // namespace

std::unique_ptr<SftpConnection> connect_sftp(const fs::path& workdir, const std::string& server,
                                             const std::string& username,
                                             const std::string& password) {
  check_server_name(server);
  const int port = sftp_port();
  const fs::path hosts_file = known_hosts_path(workdir);
  const std::string known_hosts_text = load_known_hosts(hosts_file);
  // OpenSSH's "[host]:port" off port 22; a station that learnt the host before
  // ports were written has it under the plain name.
  std::string name = known_host_name(server, port);
  std::vector<HostKey> stored = known_host_keys(known_hosts_text, name);
  if (stored.empty() && name != server) {
    stored = known_host_keys(known_hosts_text, server);
    if (!stored.empty()) name = server;
  }
  const bool new_host = stored.empty();
  if (new_host) {
    print("New host - will accept any host key");
    name = known_host_name(server, port);
  }

  auto impl = std::make_unique<SftpConnection::Impl>();
  impl->server = server;
  // Ask for the kind of key that is stored, so a server with several keys shows that one.
  std::string algorithms;
  for (const auto& key : stored)
    algorithms += (algorithms.empty() ? "" : ",") + algorithms_for(key.type);
  impl->session = new_session(server, port, username, algorithms);
  ssh_session s = impl->session;

  if (ssh_connect(s) != SSH_OK) {
    const std::string error = ssh_get_error(s);
    if (!new_host) check_key_of_another_type(server, port, username, name, stored);
    throw TransferError("ConnectionError", "cannot connect to " + server + " on port " +
                                               std::to_string(port) + ": " + error);
  }

  impl->watchdog = std::make_unique<Watchdog>();

  const HostKey offered = offered_key(s, server);
  if (!new_host) check_known_key(name, stored, offered);

  if (impl->wait([&] { return ssh_userauth_password(s, nullptr, password.c_str()); }) !=
      SSH_AUTH_SUCCESS) {
    if (impl->watchdog->fired()) impl->fail("logging in to", server);
    throw TransferError("LoginError",
                        "login to " + server + " refused: " + std::string(ssh_get_error(s)));
  }

  impl->sftp = impl->wait([&] { return sftp_new(s); });
  if (!impl->sftp || impl->wait([&] { return sftp_init(impl->sftp); }) != SSH_OK)
    throw TransferError("ConnectionError",
                        "cannot start SFTP on " + server + ": " + std::string(ssh_get_error(s)));

  if (new_host) {
    print("Connected to new host, caching its hostkey");
    // A key that cannot be stored is learnt again next time; the connection stands.
    try {
      remember_host(hosts_file, name, offered);
    } catch (const std::exception& e) {
      print_trace("connect_sftp, storing the host key", e);
    }
  }
  return std::make_unique<SftpConnection>(std::move(impl));
}

}  // namespace halvik
