#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace halvik::test {

// A private PulseAudio server for tests, run by scripts/test-pulse in a folder
// of its own. The station hears what is played into the sink "radio" (its
// monitor is the default source, and the ALSA devices "pulse" and "default"
// lead to it); playback goes to the sink "speaker".
class PulseServer {
 public:
  // Nothing starts until start().
  explicit PulseServer(std::filesystem::path dir);
  // Stops the server if it runs.
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Starts the server and waits until it answers; throws std::runtime_error.
  // Also sets the variables of env() in this process, so that PortAudio
  // started afterwards in the test process finds the server.
  void start();
  // Stops the server; nothing happens when none runs.
  void stop();
  // Freezes the running server (SIGSTOP), so calls that wait for it hang,
  // and lets it go on again (SIGCONT). The destructor lets it go on first.
  void freeze();
  void thaw();

  // The environment a client of this server needs, as name and value.
  std::vector<std::pair<std::string, std::string>> env() const;

  // Plays a WAV file into "radio" at real-time pace and returns when it has
  // been played; throws std::runtime_error when paplay fails. Play only once
  // the reader runs: the monitor keeps no history.
  void play(const std::filesystem::path& wav) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// The script that starts and stops the server.
std::filesystem::path pulse_script();

}  // namespace halvik::test
