#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace halvik::test {

// Ends the child `pid` of a test server: SIGTERM, then SIGKILL when it has not
// ended within 5 s; waited for either way.
void end_child(pid_t pid);

// A test server written in Python, run by /usr/bin/python3 (where Debian's
// python3-* modules live): started with its arguments, ready once it printed
// "PORT <n>", stopped (SIGTERM, then SIGKILL) when the object goes away.
class PythonServer {
 public:
  // `script` below tests/support; `what` names the server in a failure.
  PythonServer(const std::string& script, const std::vector<std::string>& args,
               const std::string& what);
  ~PythonServer();
  PythonServer(const PythonServer&) = delete;
  PythonServer& operator=(const PythonServer&) = delete;

  int port() const { return port_; }
  // Stops the server now (also done by the destructor).
  void stop();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace halvik::test
