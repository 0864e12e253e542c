/*
 * Drives a private PulseAudio server through the test-pulse script with its start, stop and env
 * subcommands, each given the server's folder. start() first pins the ALSA plugin modules in
 * memory, runs the script, then copies the variables printed by env into this process's
 * environment. freeze() and thaw() signal the pid the server wrote under runtime/pulse/pid. The
 * destructor thaws before stopping, since a process held by SIGSTOP does not react to termination
 * until it is continued. play() runs paplay into the "radio" sink.
 */
#include "support/pulse_server.h"

#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/process.h"

namespace halvik::test {

namespace {

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so popen's shell sees one word. Example: a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

int run(const std::vector<std::string>& argv) {
  // Gives the program's exit status; start, stop and play treat anything but 0 as failure.
  return system_processes().run_and_wait(argv);
}

// PortAudio's device probe loads every ALSA plugin module, some of which leave
// small allocations behind in the libraries they pull in (codec libraries) and
// are unloaded again. LeakSanitizer then cannot name the library of such an
// allocation and its suppressions do not apply, so the modules stay loaded in
// test programs (found beside the ALSA library itself).
void keep_sound_plugins_loaded() {
  // call_once opens the plugins once per test program, however many servers start.
  static std::once_flag once;
  std::call_once(once, [] {
    // Locates the ALSA library through the address of snd_pcm_open already loaded in the process;
    // when that symbol or its file cannot be found, nothing is done.
    void* symbol = dlsym(RTLD_DEFAULT, "snd_pcm_open");
    Dl_info info{};
    if (!symbol || !dladdr(symbol, &info) || !info.dli_fname) return;
    const auto modules = std::filesystem::path(info.dli_fname).parent_path() / "alsa-lib";
    std::error_code ec;
    // RTLD_NODELETE keeps each module mapped even after later dlclose calls. The error_code
    // overload turns a missing alsa-lib folder into an empty loop instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(modules, ec))
      if (entry.path().extension() == ".so") dlopen(entry.path().c_str(), RTLD_NOW | RTLD_NODELETE);
  });
}

}  // namespace

std::filesystem::path pulse_script() {
  // HALVIK_SOURCE_DIR is a preprocessor macro, so the script is found in the source tree wherever
  // the test runs.
  return std::filesystem::path(HALVIK_SOURCE_DIR) / "scripts" / "test-pulse";
}

PulseServer::PulseServer(std::filesystem::path dir) : dir_(std::move(dir)) {}

PulseServer::~PulseServer() {
  // Exceptions are swallowed because a destructor must not throw.
  try {
    thaw();
    stop();
  } catch (...) {
  }
}

void PulseServer::start() {
  keep_sound_plugins_loaded();
  if (run({pulse_script().string(), "start", dir_.string()}) != 0)
    throw std::runtime_error("the test sound server did not start; see " +
                             (dir_ / "pulse.log").string());
  // setenv with overwrite 1 replaces earlier values, so PortAudio started later in this process
  // reaches this server.
  for (const auto& [name, value] : env()) setenv(name.c_str(), value.c_str(), 1);
}

void PulseServer::stop() {
  if (run({pulse_script().string(), "stop", dir_.string()}) != 0)
    throw std::runtime_error("the test sound server did not stop");
}

namespace {
pid_t server_pid(const std::filesystem::path& dir) {
  // A missing or unreadable pid file leaves pid at 0, and freeze() and thaw() then send nothing.
  std::ifstream in(dir / "runtime" / "pulse" / "pid");
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}
}  // namespace

void PulseServer::freeze() {
  if (pid_t pid = server_pid(dir_); pid > 0) ::kill(pid, SIGSTOP);
}

void PulseServer::thaw() {
  if (pid_t pid = server_pid(dir_); pid > 0) ::kill(pid, SIGCONT);
}

std::vector<std::pair<std::string, std::string>> PulseServer::env() const {
  // popen goes through the shell, hence the quoting of both the script and the folder.
  const std::string command = shell_quote(pulse_script().string()) + " env " + shell_quote(dir_);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  std::vector<std::pair<std::string, std::string>> vars;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    const std::string prefix = "export ";
    const size_t eq = line.find('=');
    // Only lines of the form "export NAME=VALUE" count. Example: "export A=b" gives the pair A and
    // b, while other lines are skipped.
    if (line.rfind(prefix, 0) != 0 || eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    // The value is taken literally, without any unquoting, so one holding quotes, a backslash, $
    // or a space is refused rather than passed on altered.
    if (value.find_first_of("\\'\"$ ") != std::string::npos)
      throw std::runtime_error("test sound server folder needs a plain path: " + dir_.string());
    vars.emplace_back(line.substr(prefix.size(), eq - prefix.size()), value);
  }
  // An output with no variables at all is treated as a failed script.
  if (vars.empty()) throw std::runtime_error("no environment from " + command);
  return vars;
}

void PulseServer::play(const std::filesystem::path& wav) const {
  // run_and_wait returns only when paplay ends, which is what makes play() block for the length of
  // the file.
  if (run({"paplay", "--device=radio", wav.string()}) != 0)
    throw std::runtime_error("paplay could not play " + wav.string());
}

}  // namespace halvik::test
