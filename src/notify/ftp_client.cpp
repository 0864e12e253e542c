#include "notify/ftp_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/installation.h"
#include "base/text_form.h"
#include "notify/curl_transfer.h"

namespace halvik {

namespace {

constexpr std::chrono::milliseconds kTimeout{10'000};

// A host name or address as it goes into the URL. Anything that could make
// the URL name another host, user or path is refused.
std::string url_host(const std::string& server) {
  if (server.empty()) throw TransferError("ConnectionError", "no FTP server given");
  for (unsigned char c : server) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@' ||
        c == '%')
      throw TransferError("ConnectionError", "not a server name: " + server);
  }
  if (server.find(':') != std::string::npos && server.front() != '[') return "[" + server + "]";
  return server;
}

// The remote name in URL form: every byte but the unreserved ones and "/"
// percent-encoded; libcurl decodes it back for the FTP command.
std::string url_path(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (c == '\r' || c == '\n' || c == '\0')
      throw TransferError("TransferError", "a remote name may not hold a line end");
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Where an upload's bytes come from: a text in memory or an open file.
struct Source {
  std::string_view data;
  size_t offset = 0;
  std::FILE* file = nullptr;
};

size_t read_source(char* buffer, size_t size, size_t count, void* user) {
  auto* source = static_cast<Source*>(user);
  size_t room = size * count;
  if (source->file) {
    size_t n = std::fread(buffer, 1, room, source->file);
    if (n == 0 && std::ferror(source->file)) return CURL_READFUNC_ABORT;
    return n;
  }
  size_t n = std::min(room, source->data.size() - source->offset);
  std::copy_n(source->data.data() + source->offset, n, buffer);
  source->offset += n;
  return n;
}

}  // namespace

int upload_ftp_port() {
  auto port = parse_int(installation_setting("FTP_PORT", "21"));
  return port && *port > 0 && *port < 65536 ? static_cast<int>(*port) : 21;
}

struct FtpClient::Impl {
  FtpLogin login;
  std::string base_url;
  std::unique_ptr<CurlTransfer> session;

  // Sends QUIT on the open connection.
  void close() { session.reset(); }

  // A new request on the session's handle: everything a previous request set
  // is reset to the plain download of `remote_name`.
  CURL* prepare(std::string_view remote_name) {
    if (!session) throw TransferError("ConnectionError", "the FTP session is not open");
    CURL* curl = session->handle();
    session->set_url(base_url + url_path(remote_name));
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(curl, CURLOPT_APPEND, 0L);
    curl_easy_setopt(curl, CURLOPT_DIRLISTONLY, 0L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(curl, CURLOPT_POSTQUOTE, nullptr);
    return curl;
  }

  void perform(const char* what, std::string_view remote_name) {
    try {
      session->perform();
    } catch (const TransferError& e) {
      throw TransferError(e.kind(), std::string(what) + " " + std::string(remote_name) + " on " +
                                        login.server + " failed: " + e.what());
    }
  }

  void upload(std::string_view remote_name, Source& source, curl_off_t size, bool append) {
    CURL* curl = prepare(remote_name);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_APPEND, append ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_source);
    curl_easy_setopt(curl, CURLOPT_READDATA, &source);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, size);
    perform(append ? "appending to" : "storing", remote_name);
  }

  // Stores under the part name, then renames it to `remote_name` once the
  // transfer is complete: a transfer cut short leaves only the part file.
  void upload_whole(std::string_view remote_name, Source& source, curl_off_t size) {
    const std::string part = part_name(remote_name);
    url_path(remote_name);  // refuses a name that would add a command
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rename(nullptr,
                                                                       &curl_slist_free_all);
    for (const std::string& command : {"RNFR " + part, "RNTO " + std::string(remote_name)}) {
      curl_slist* next = curl_slist_append(rename.get(), command.c_str());
      if (!next) throw TransferError("TransferError", "cannot build the rename commands");
      rename.release();
      rename.reset(next);
    }
    CURL* curl = prepare(part);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_source);
    curl_easy_setopt(curl, CURLOPT_READDATA, &source);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, size);
    // Sent only after the transfer succeeded.
    curl_easy_setopt(curl, CURLOPT_POSTQUOTE, rename.get());
    try {
      perform("storing", remote_name);
    } catch (...) {
      curl_easy_setopt(curl, CURLOPT_POSTQUOTE, nullptr);
      throw;
    }
    curl_easy_setopt(curl, CURLOPT_POSTQUOTE, nullptr);
  }
};

FtpClient::FtpClient(FtpLogin login) : impl_(std::make_unique<Impl>()) {
  impl_->login = std::move(login);
}

FtpClient::~FtpClient() = default;

void FtpClient::open() {
  Impl& s = *impl_;
  s.close();
  s.base_url = "ftp://" + url_host(s.login.server) + ":" + std::to_string(s.login.port) + "/";
  s.session =
      std::make_unique<CurlTransfer>("ftp", TransferLimits{.connect = kTimeout, .stall = kTimeout});
  CURL* c = s.session->handle();
  curl_easy_setopt(c, CURLOPT_USERNAME, s.login.username.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, s.login.password.c_str());
  s.session->add_secret(s.login.password);
  // Names go to the server as one command each, exactly as configured.
  curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
  // Passive mode; the data connection goes to the server's own address.
  curl_easy_setopt(c, CURLOPT_FTPPORT, nullptr);
  curl_easy_setopt(c, CURLOPT_FTP_SKIP_PASV_IP, 1L);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(kTimeout.count() / 1000));

  // Connect and log in without a transfer.
  s.prepare("");
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  try {
    s.session->perform();
  } catch (const TransferError& e) {
    s.close();
    throw TransferError(e.kind() == "LoginError" ? "LoginError" : "ConnectionError",
                        "cannot log in to the FTP server " + s.login.server + " on port " +
                            std::to_string(s.login.port) + ": " + e.what());
  }
}

void FtpClient::store(std::string_view remote_name, std::string_view data) {
  Source source{data};
  impl_->upload(remote_name, source, static_cast<curl_off_t>(data.size()), false);
}

void FtpClient::store_file(std::string_view remote_name, const std::filesystem::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) throw TransferError("FileNotFoundError", "cannot open " + file.string());
  Source source;
  source.file = f;
  curl_off_t size = -1;
  std::error_code ec;
  auto n = std::filesystem::file_size(file, ec);
  if (!ec) size = static_cast<curl_off_t>(n);
  try {
    impl_->upload_whole(remote_name, source, size);
  } catch (...) {
    std::fclose(f);
    throw;
  }
  std::fclose(f);
}

void FtpClient::append(std::string_view remote_name, std::string_view data) {
  Source source{data};
  impl_->upload(remote_name, source, static_cast<curl_off_t>(data.size()), true);
}

std::string FtpClient::retrieve(std::string_view remote_name) {
  Impl& s = *impl_;
  s.prepare(remote_name);
  s.perform("retrieving", remote_name);
  return std::move(s.session->reply());
}

std::vector<std::string> FtpClient::list_names(std::string_view directory) {
  Impl& s = *impl_;
  std::string dir(directory);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  curl_easy_setopt(s.prepare(dir), CURLOPT_DIRLISTONLY, 1L);
  s.perform("listing", dir.empty() ? "the login directory" : dir);
  const std::string& text = s.session->reply();
  std::vector<std::string> names;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) names.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

void FtpClient::quit() {
  impl_->close();
}

}  // namespace halvik
