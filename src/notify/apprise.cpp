#include "notify/apprise.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/text.h"

namespace halvik {

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '.' || c == '-';
}

bool url_fits(std::string_view url) {
  const size_t end = url.find("://");
  if (end == std::string_view::npos || end == 0 || end + 3 == url.size()) return false;
  if (!std::all_of(url.begin(), url.begin() + static_cast<long>(end), is_scheme_char)) return false;
  return std::none_of(url.begin(), url.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The parts of `url` that may hold a secret, longest first: the user and
// password; the host unless it reads as one (a dotted name or address, or
// "localhost"), for many services put a token there (tgram://<bot token>/,
// ntfy://<topic>); a port that is not a number; and every part of the path
// and query of 3 characters or more but plain numbers (chat and webhook ids,
// a status), which name without granting anything.
std::vector<std::string> url_secrets(std::string_view url) {
  std::vector<std::string> secrets;
  const auto add = [&](std::string_view part, bool always) {
    if (!part.empty() && (always || (part.size() >= 3 && !all_digits(part))))
      secrets.emplace_back(part);
  };
  url.remove_prefix(std::min(url.size(), url.find("://") + 3));
  const size_t authority_end = std::min(url.find_first_of("/?#"), url.size());
  std::string_view host = url.substr(0, authority_end);
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = host.substr(0, at);
    const size_t colon = user.find(':');
    add(user.substr(0, colon), true);
    if (colon != std::string_view::npos) add(user.substr(colon + 1), true);
    host.remove_prefix(at + 1);
  }
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!all_digits(host.substr(colon + 1))) add(host.substr(colon + 1), true);
    host = host.substr(0, colon);
  }
  if (host.find('.') == std::string_view::npos && host != "localhost") add(host, true);
  const std::string_view rest = url.substr(authority_end);
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && std::string_view("/?&=#").find(rest[i]) == std::string_view::npos)
      continue;
    add(rest.substr(start, i - start), false);
    start = i + 1;
  }
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return secrets;
}

// apprise's lines without their time stamps ("2026-01-02 03:04:05,678 - "),
// one after the other.
std::string message_text(std::string_view messages) {
  std::string text;
  for (std::string_view line : split_lines(messages)) {
    line = trim(line);
    if (const size_t dash = line.find(" - ");
        !line.empty() && line.front() >= '0' && line.front() <= '9' && dash != line.npos)
      line.remove_prefix(dash + 3);
    if (line.empty()) continue;
    text += (text.empty() ? "" : "; ") + std::string(line);
  }
  return text;
}

// A path as the path of a file:// URL: every byte but the unreserved ones and
// "/" percent-encoded.
std::string file_url(const std::string& path) {
  std::string url = "file://";
  for (const char c : path) {
    if (is_scheme_char(c) || c == '/' || c == '_' || c == '~') {
      url += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      url += hex;
    }
  }
  return url;
}

// A directory of its own (mode 0700, by mkdtemp) holding the URLs in a file
// of mode 0600, both gone when the object goes away.
class UrlFile {
 public:
  explicit UrlFile(const std::vector<std::string>& urls) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "halvik-apprise-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
      throw std::system_error(errno, std::generic_category(), "no temporary folder");
    dir_ = pattern;
    file_ = dir_ / "urls.cfg";
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write the URLs");
    std::string text;
    for (const auto& url : urls) text += url + "\n";
    size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "cannot write the URLs");
      }
      written += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  ~UrlFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  UrlFile(const UrlFile&) = delete;
  UrlFile& operator=(const UrlFile&) = delete;
  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path dir_, file_;
};

}  // namespace

std::string apprise_settings_problem(const AppriseSettings& settings) {
  if (settings.urls.empty()) return "urls: missing";
  for (size_t i = 0; i < settings.urls.size(); ++i)
    if (!url_fits(settings.urls[i]))
      return "urls: URL " + std::to_string(i + 1) +
             " is not <scheme>://... without blanks or control characters";
  return "";
}

SendResult send_apprise(ProcessRunner& processes, const AppriseSettings& settings,
                        const std::string& title, const std::string& body,
                        const std::filesystem::path& mp3) {
  if (const std::string problem = apprise_settings_problem(settings); !problem.empty())
    return {0, "apprise: " + problem};
  ProgramEnd end;
  try {
    const UrlFile urls(settings.urls);
    // Values joined to their options: a title or body that starts with "-"
    // stays a value. "-v" has apprise say why a service failed (warnings).
    std::vector<std::string> argv = {"apprise", "-v", "--title=" + title, "--body=" + body,
                                     "--config=" + file_url(urls.path().string()) + "?format=text"};
    if (settings.attach_mp3 && !mp3.empty()) argv.push_back("--attach=" + mp3.string());
    end = run_to_end(processes, argv, true);
  } catch (const std::system_error& e) {
    return {0, std::string("apprise: ") + e.what()};
  }
  if (end.status == 0)
    return {1, "apprise: sent to " + std::to_string(settings.urls.size()) + " service(s)"};
  // The services named as far as that is safe, and apprise's own words.
  std::string services;
  std::vector<std::string> secrets(settings.urls);
  for (const std::string& url : settings.urls) {
    const std::vector<std::string> parts = url_secrets(url);
    services += (services.empty() ? "" : ", ") + blank_out(url, parts);
    secrets.insert(secrets.end(), parts.begin(), parts.end());
  }
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // Its warnings come on the standard output, Python's errors on the standard error.
  const std::string said = blank_out(message_text(end.messages), secrets);
  const std::string ended =
      end.status < 0 ? "did not run to its end" : "ended with status " + std::to_string(end.status);
  return {0, "apprise " + ended + " (" + services + ")" + (said.empty() ? "" : ": " + said)};
}

}  // namespace halvik
