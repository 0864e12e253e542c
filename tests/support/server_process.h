#pragma once

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace halvik::test {

// A test server run as a child process (e.g. a Python script under
// /usr/bin/python3) that prints "PORT <n>" on its standard output once it
// accepts connections. Stopped (SIGTERM, then SIGKILL) when the object goes
// away.
class ServerProcess {
 public:
  // `argv[0]` is the program's path; `what` names the server in errors.
  ServerProcess(std::vector<std::string> argv, const std::string& what);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The complete lines of a file of JSON lines that a server may be appending
// to: a last line without its line end is left out.
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& file);

}  // namespace halvik::test
