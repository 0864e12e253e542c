// A flood of connections to the GUI port while a page alerts: the station,
// held to a small number of open descriptors, still records the message and
// delivers every e-mail, because the GUI server bounds its connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/alert_station.h"
#include "support/smtp_test_server.h"
#include "support/station_process.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"
#include "webgui/port_probe.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;
using namespace test;
using std::chrono::seconds;

constexpr int kFloodConnections = 1100;
// Below the flood: unbounded, the GUI would take every descriptor.
constexpr int kStationOpenFiles = 512;

// Keeps `count` connections open to `port` from a few loopback addresses,
// opening a new one for each the station closes, until destroyed.
class ConnectionFlood {
 public:
  ConnectionFlood(int port, int count) : port_(port), count_(count) {
    thread_ = std::thread([this] { run(); });
  }
  ~ConnectionFlood() {
    stop_ = true;
    thread_.join();
    for (int fd : open_) ::close(fd);
  }
  int opened() const { return opened_; }

 private:
  void run() {
    while (!stop_) {
      // Drop what the station closed.
      std::erase_if(open_, [](int fd) {
        char byte;
        const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::close(fd);
          return true;
        }
        return false;
      });
      while (static_cast<int>(open_.size()) < count_ && !stop_) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + opened_ % 4);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<uint16_t>(port_));
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
            (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 &&
             errno != EINPROGRESS)) {
          ::close(fd);
          break;
        }
        open_.push_back(fd);
        ++opened_;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }

  const int port_, count_;
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::vector<int> open_;
  std::thread thread_;
};

int free_gui_port() {
  for (int port = 19300 + (getpid() % 500) * 3; port < 30000; port += 7)
    if (!loopback_port_in_use(port)) return port;
  return 0;
}

TEST(GuiFlood, APageIsRecordedAndMailedWhileConnectionsFloodTheGui) {
  // The flood needs its own descriptors.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < kFloodConnections + 200)
    GTEST_SKIP() << "the test may open only " << limit.rlim_max << " files";
  const rlimit before = limit;
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

  TempDir work, files;
  SmtpTestServer smtp{SmtpServerOptions{}};
  const int port = free_gui_port();
  ASSERT_NE(port, 0);
  work.write("config.cfg", station_config(smtp.port()) +
                               "gui_remote_access_port = " + std::to_string(port) + "\n");
  work.write("tones.cfg", alert_tone_set("Tone1", "Engine 1", 853.2, 960, 6));
  // Time for the flood to build up before the page.
  write_wav(files / "radio.wav",
            concat({silence(12), sine(853.2, 1.05), sine(960, 1.05), voice(5), silence(15)}));

  StationProcess station(work.path(), {"--gui", "--audio-file", (files / "radio.wav").string()}, {},
                         kStationOpenFiles);
  ASSERT_TRUE(station.wait_for_terminal("GUI running at")) << station.terminal();
  {
    ConnectionFlood flood(port, kFloodConnections);
    EXPECT_TRUE(station.wait_for_terminal("Adding Engine 1 back to detection list", seconds(120)))
        << station.terminal();
    EXPECT_GE(flood.opened(), kFloodConnections);
  }
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);
  setrlimit(RLIMIT_NOFILE, &before);
  const std::string terminal = station.terminal();
  EXPECT_NE(terminal.find("GUI connections refused"), std::string::npos) << terminal;
  EXPECT_EQ(terminal.find("Too many open files"), std::string::npos) << terminal;

  // The text e-mail, then the MP3 and the AMR, each with its recording.
  smtp.wait_all_closed();
  EXPECT_EQ(smtp.messages().size(), 3u) << terminal;
  const auto mailed = mailed_attachments(smtp);
  ASSERT_EQ(mailed.size(), 2u) << terminal;
  for (const auto& [name, bytes] : mailed) EXPECT_GT(bytes.size(), 1000u) << name;
  std::vector<std::string> audio;
  for (const auto& f : fs::directory_iterator(work / "audio"))
    audio.push_back(f.path().filename().string());
  EXPECT_EQ(audio.size(), 2u) << ::testing::PrintToString(audio);
  EXPECT_NE(work.read("alert_command.txt").find("Engine 1|"), std::string::npos);
}

}  // namespace
}  // namespace halvik
