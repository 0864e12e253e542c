// Eight receivers on one station: the station binary listening to eight raw
// UDP streams of loud sound fed at real time, while pages on three of them
// alert, record and mail; input overflows, the station's CPU per receiver,
// and the start-up time of eight receivers.
//
//   build/bench/receivers_bench [--seconds=600] [--one-seconds=S] [--starts=5]
//                               [--only=startup|eight|one] [--log=DIR]
//
// --seconds is the audio of the eight-receiver run (also HALVIK_RX_SECONDS),
// --one-seconds that of the one-receiver run (default: the same); --log keeps
// each station's terminal output in DIR/station-N.txt. Needs the
// test support library (HALVIK_TESTS on): the station runs as a child process
// and mails to the tests' SMTP server on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/alert_station.h"
#include "support/silent_port.h"
#include "support/smtp_test_server.h"
#include "support/station_process.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"

namespace halvik {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;
using std::chrono::duration;
using std::chrono::milliseconds;

constexpr int kRate = 8000;               // the rate of every UDP stream
constexpr size_t kDatagram = kRate / 20;  // 50 ms of samples
constexpr auto kTick = milliseconds(50);  // one datagram per stream per tick
constexpr double kBackgroundRms = 1500;   // noise under the voice: every block loud
constexpr int kPagesPerRound = 3;

struct ToneSet {
  const char* name;
  const char* description;
  double a, b;
};
constexpr ToneSet kToneSets[kPagesPerRound] = {
    {"Tone1", "Engine 1", 853.2, 960},
    {"Tone2", "Rescue 7", 1200, 1400},
    {"Tone3", "Ladder 3", 1600, 1850},
};

double seconds_since(Clock::time_point from) {
  return duration<double>(Clock::now() - from).count();
}

// `count` UDP ports on 127.0.0.1 that nobody uses now.
std::vector<int> free_udp_ports(int count) {
  std::vector<int> socks, ports;
  for (int i = 0; i < count; ++i) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    socks.push_back(s);
    ports.push_back(ntohs(address.sin_port));
  }
  for (int s : socks) close(s);
  return ports;
}

// The body of a GET of `path` from the station's GUI on 127.0.0.1:`port`,
// "" when it does not answer (yet).
std::string http_get(int port, const std::string& path) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  timeval timeout{2, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(s);
    return "";
  }
  const std::string request =
      "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (write(s, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(s);
    return "";
  }
  std::string reply;
  char buffer[8192];
  for (ssize_t n; (n = read(s, buffer, sizeof buffer)) > 0;) reply.append(buffer, n);
  close(s);
  const size_t body = reply.find("\r\n\r\n");
  if (!reply.starts_with("HTTP/1.") || reply.find(" 200 ") > 12 || body == std::string::npos)
    return "";
  return reply.substr(body + 4);
}

// The sum of every sample of the metric `name` in a Prometheus text page; -1
// when it is missing.
double metric(const std::string& page, const std::string& name) {
  std::istringstream in(page);
  std::string line;
  double sum = -1;
  while (std::getline(in, line)) {
    if (!line.starts_with(name) || line.size() <= name.size()) continue;
    if (line[name.size()] != ' ' && line[name.size()] != '{') continue;
    sum = std::max(sum, 0.0) + std::stod(line.substr(line.rfind(' ') + 1));
  }
  return sum;
}

// How many of `receivers` receivers /status.json shows with their detection
// running: listed, a block's level read, the input not lost.
int receivers_running(int gui_port) {
  const std::string body = http_get(gui_port, "/status.json");
  if (body.empty()) return 0;
  const auto status = nlohmann::json::parse(body, nullptr, false);
  if (status.is_discarded() || !status.contains("receivers")) return 0;
  int running = 0;
  for (const auto& r : status["receivers"])
    if (r["level"].get<long long>() > 0 && !r["lost"].get<bool>()) ++running;
  return running;
}

// The station's own CPU time (user + system, children not counted) in seconds.
double process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields from the third on: state is 3, utime 14, stime 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Feeds every port a stream of its own at real time: 50 ms datagrams of
// raw 16-bit little-endian mono at 8000 Hz, all ports once per tick of a
// steady clock. Each stream is loud sound (a voice over noise, every block
// above audio_threshold) with the pages laid over it on request.
class Sender {
 public:
  explicit Sender(std::vector<int> ports) : ports_(std::move(ports)) {
    for (size_t i = 0; i < ports_.size(); ++i) {
      // The generated voice is made at 11025 Hz and sent as 8000 Hz: a
      // lower voice, still voice-like.
      const unsigned seed = 7 + 13 * static_cast<unsigned>(i);
      const Samples v = voice(20, seed);
      loops_.push_back(mix(v, gaussian_noise(static_cast<double>(v.size()) / kSampleRate,
                                             kBackgroundRms, seed + 1)));
      overlays_.emplace_back();
    }
    overlay_at_.assign(ports_.size(), 0);
    sock_ = socket(AF_INET, SOCK_DGRAM, 0);
    thread_ = std::thread([this] { run(); });
  }
  ~Sender() {
    stop_ = true;
    thread_.join();
    close(sock_);
  }

  // From the next datagram on, `receiver` sends the tones `a` then `b` (1.05 s
  // each) instead of its loud sound, then `message_seconds` of the loud sound
  // and 3 s of silence (the squelch closing: the recording's release phase
  // ends), after which its loud sound goes on.
  void page(size_t receiver, double a, double b, double message_seconds) {
    std::lock_guard lock(mutex_);
    const Samples& loop = loops_[receiver];
    const Samples message(
        loop.begin(),
        loop.begin() + static_cast<long>(std::min(loop.size(), size_t(message_seconds * kRate))));
    overlays_[receiver] = concat({sine(a, 1.05, 12000, 0, kRate), sine(b, 1.05, 12000, 0, kRate),
                                  message, Samples(3 * kRate, 0)});
    overlay_at_[receiver] = 0;
  }
  // The latest a tick was sent after its time, in seconds, and the ticks sent
  // more than one tick late.
  double worst_lateness() const { return worst_lateness_; }
  long late_ticks() const { return late_ticks_; }

 private:
  void run() {
    std::vector<size_t> at(ports_.size(), 0);
    std::vector<int16_t> datagram(kDatagram);
    const auto start = Clock::now();
    for (long tick = 0; !stop_; ++tick) {
      const auto due = start + tick * kTick;
      std::this_thread::sleep_until(due);
      const double late = duration<double>(Clock::now() - due).count();
      worst_lateness_ = std::max(worst_lateness_.load(), late);
      if (late > duration<double>(kTick).count()) ++late_ticks_;
      std::lock_guard lock(mutex_);
      for (size_t r = 0; r < ports_.size(); ++r) {
        const Samples& loop = loops_[r];
        for (size_t i = 0; i < kDatagram; ++i) {
          if (overlay_at_[r] < overlays_[r].size()) {
            datagram[i] = overlays_[r][overlay_at_[r]++];
          } else {
            datagram[i] = loop[at[r]];
            at[r] = (at[r] + 1) % loop.size();
          }
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(ports_[r]));
        sendto(sock_, datagram.data(), datagram.size() * 2, 0,
               reinterpret_cast<sockaddr*>(&address), sizeof address);
      }
    }
  }

  std::vector<int> ports_;
  std::vector<Samples> loops_;
  std::mutex mutex_;
  std::vector<Samples> overlays_;
  std::vector<size_t> overlay_at_;
  int sock_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<double> worst_lateness_{0};
  std::atomic<long> late_ticks_{0};
  std::thread thread_;
};

// A working directory for a station of `ports.size()` receivers R1, R2, ...
// on those UDP ports, with its GUI on `gui_port` and mail to `smtp_port`
// (or no mail settings at all when 0); the tone sets record `record_seconds`.
void write_station(const TempDir& work, const std::vector<int>& ports, int gui_port, int smtp_port,
                   double record_seconds) {
  const std::string settings =
      smtp_port != 0 ? station_config(smtp_port)
                     : "[Section1]\ntone_offset = 0.0\nmp3_bitrate = 32k\ninput_device_index = "
                       "0\noutput_device_index = 0\naudio_threshold = 1000\n";
  work.write("config.cfg",
             settings + "gui_remote_access_port = " + std::to_string(gui_port) + "\n");
  std::string tones;
  for (const ToneSet& t : kToneSets)
    tones += alert_tone_set(t.name, t.description, t.a, t.b, record_seconds);
  work.write("tones.cfg", tones);
  std::string receivers;
  for (size_t i = 0; i < ports.size(); ++i)
    receivers += "[R" + std::to_string(i + 1) + "]\ninput = udp:" + std::to_string(ports[i]) + ":" +
                 std::to_string(kRate) + "\n\n";
  work.write("receivers.cfg", receivers);
}

// The station's CPU over a run, in seconds per second of audio (of all its
// receivers together): over the whole run, and over the spans of listening
// alone.
struct ListeningCpu {
  double whole = -1;
  double listening = -1;
};

// Runs `receivers` receivers for `seconds` of audio with rounds of pages and
// prints what the station did.
ListeningCpu run_listening(int receivers, double seconds, const std::string& log_dir) {
  const double round = std::min(60.0, seconds);
  const int rounds = static_cast<int>(seconds / round);
  const double record_seconds = round / 3;
  const int pages_per_round = std::min(kPagesPerRound, receivers);

  TempDir work;
  SmtpTestServer smtp{SmtpServerOptions{}};
  const std::vector<int> ports = free_udp_ports(receivers);
  const int gui_port = free_port();
  write_station(work, ports, gui_port, smtp.port(), record_seconds);
  Sender sender(ports);
  StationProcess station(work.path(), {"--gui"});
  const auto launched = Clock::now();
  while (receivers_running(gui_port) < receivers && seconds_since(launched) < 30)
    std::this_thread::sleep_for(milliseconds(20));
  if (receivers_running(gui_port) < receivers) {
    std::printf("%d receivers: the station did not start all receivers in 30 s\n%s\n", receivers,
                station.terminal().c_str());
    return {};
  }
  // One second of listening before the measurement begins.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string load_before = load_average();
  const std::string metrics_before = http_get(gui_port, "/metrics");
  const double cpu_before = process_cpu(station.pid());
  const auto start = Clock::now();

  // Each round: the pages two seconds in, on receivers spread over the
  // station, each followed by its message and the channel falling quiet; the
  // last quarter of the round (recordings and mail done, every channel loud)
  // is measured apart as listening alone.
  double quiet_cpu = 0, quiet_seconds = 0;
  int pages_sent = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto round_start = start + duration<double>(r * round);
    std::this_thread::sleep_until(round_start + duration<double>(2));
    for (int p = 0; p < pages_per_round; ++p, ++pages_sent)
      sender.page(static_cast<size_t>(p * receivers / pages_per_round), kToneSets[p].a,
                  kToneSets[p].b, record_seconds + 2);
    std::this_thread::sleep_until(round_start + duration<double>(0.75 * round));
    const double cpu_quiet_start = process_cpu(station.pid());
    const auto quiet_start = Clock::now();
    std::this_thread::sleep_until(round_start + duration<double>(round));
    quiet_cpu += process_cpu(station.pid()) - cpu_quiet_start;
    quiet_seconds += seconds_since(quiet_start);
  }
  std::this_thread::sleep_until(start + duration<double>(seconds));
  const double cpu = process_cpu(station.pid()) - cpu_before;
  const double elapsed = seconds_since(start);
  const std::string metrics_after = http_get(gui_port, "/metrics");
  const std::string load_after = load_average();

  // The deliveries of the last round: every post-e-mail command run.
  const auto deliveries_due = Clock::now() + std::chrono::seconds(60);
  while (occurrences(work.read("post_command.txt"), "\n") < static_cast<size_t>(pages_sent) &&
         Clock::now() < deliveries_due && station.running())
    std::this_thread::sleep_for(milliseconds(200));
  station.signal(SIGTERM);
  const int status = station.wait_exit();
  smtp.wait_all_closed();
  const std::string terminal = station.terminal();
  if (!log_dir.empty())
    std::ofstream(log_dir + "/station-" + std::to_string(receivers) + ".txt") << terminal;

  const double overflows = metric(metrics_after, "halvik_input_overflows_total") -
                           metric(metrics_before, "halvik_input_overflows_total");
  const double blocks =
      metric(metrics_after, "halvik_blocks_total") - metric(metrics_before, "halvik_blocks_total");
  const double loud = metric(metrics_after, "halvik_loud_blocks_total") -
                      metric(metrics_before, "halvik_loud_blocks_total");
  const double blocks_expected = elapsed * kSampleRate / kBlock * receivers;
  const double per_receiver = cpu / elapsed / receivers;
  const double quiet_per_receiver = quiet_seconds > 0 ? quiet_cpu / quiet_seconds / receivers : 0;

  std::printf(
      "Listening: %d receiver%s, %.1f s of audio at %d Hz over UDP, %d rounds of %d page%s\n",
      receivers, receivers == 1 ? "" : "s", elapsed, kRate, rounds, pages_per_round,
      pages_per_round == 1 ? "" : "s");
  std::printf("  load average before / after: %s / %s\n", load_before.c_str(), load_after.c_str());
  std::printf(
      "  pages sent %d, tone sets found %zu, recognised %zu, alerts started (metric) %.0f, "
      "recordings "
      "delivered (post-e-mail commands) %zu, e-mails accepted %zu\n",
      pages_sent, occurrences(terminal, " Tone Set Found"),
      occurrences(terminal, " heard on receiver "),
      metric(metrics_after, "halvik_alerts_started_total"),
      occurrences(work.read("post_command.txt"), "\n"), smtp.messages().size());
  std::printf("  input overflows (metric, over the run): %.0f; overflow lines in the log: %zu\n",
              overflows, occurrences(terminal, "verflow"));
  std::printf("  blocks read %.0f (loud %.0f) of %.0f expected at real time\n", blocks, loud,
              blocks_expected);
  std::printf(
      "  station CPU %.2f s over %.1f s: %.3f %% of a core, per receiver %.0f us per "
      "second of audio (%.3f %%)\n",
      cpu, elapsed, 100 * cpu / elapsed, 1e6 * per_receiver, 100 * per_receiver);
  std::printf(
      "  listening alone (last quarter of each round, %.0f s): per receiver %.0f us "
      "per second of audio (%.3f %%)\n",
      quiet_seconds, 1e6 * quiet_per_receiver, 100 * quiet_per_receiver);
  std::printf("  sender: worst lateness %.1f ms, %ld ticks more than 50 ms late\n",
              1e3 * sender.worst_lateness(), sender.late_ticks());
  std::printf("  station exit status %d\n", status);
  if (occurrences(terminal, "verflow") > 0 || status != 0) {
    std::istringstream lines(terminal);
    for (std::string line; std::getline(lines, line);)
      if (line.find("verflow") != std::string::npos || line.find("rror") != std::string::npos)
        std::printf("    %s\n", line.c_str());
  }
  std::fflush(stdout);
  return {cpu / elapsed, quiet_seconds > 0 ? quiet_cpu / quiet_seconds : -1};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Starts a station of `receivers` receivers `starts` times while the sender
// feeds them, and prints the medians of the time from launch to every
// receiver's start-up line and to /status.json showing every receiver's
// detection running.
void run_startup(int receivers, int starts) {
  const std::vector<int> ports = free_udp_ports(receivers);
  Sender sender(ports);
  std::vector<double> to_lines, to_running;
  for (int i = 0; i < starts; ++i) {
    TempDir work;
    const int gui_port = free_port();
    write_station(work, ports, gui_port, 0, 10);
    const auto launched = Clock::now();
    StationProcess station(work.path(), {"--gui"});
    double lines = -1, running = -1;
    while (seconds_since(launched) < 20 && running < 0 && station.running()) {
      if (lines < 0 &&
          occurrences(station.terminal(), ": input udp:") >= static_cast<size_t>(receivers))
        lines = seconds_since(launched);
      if (lines >= 0 && receivers_running(gui_port) >= receivers) running = seconds_since(launched);
      std::this_thread::sleep_for(milliseconds(2));
    }
    station.signal(SIGTERM);
    station.wait_exit();
    std::printf("  start %d: receiver lines %.3f s, all detecting (status.json) %.3f s\n", i + 1,
                lines, running);
    std::fflush(stdout);
    if (lines >= 0) to_lines.push_back(lines);
    if (running >= 0) to_running.push_back(running);
  }
  std::printf(
      "Start-up of %d receivers, median of %zu: receiver lines %.3f s, all detecting "
      "%.3f s (load average %s)\n",
      receivers, to_running.size(), median(to_lines), median(to_running), load_average().c_str());
  std::fflush(stdout);
}

}  // namespace
}  // namespace halvik

int main(int argc, char** argv) {
  double seconds = 600;
  if (const char* env = std::getenv("HALVIK_RX_SECONDS")) seconds = std::atof(env);
  double one_seconds = -1;
  int starts = 5;
  std::string only, log_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--seconds="))
      seconds = std::atof(arg.c_str() + 10);
    else if (arg.starts_with("--one-seconds="))
      one_seconds = std::atof(arg.c_str() + 14);
    else if (arg.starts_with("--starts="))
      starts = std::atoi(arg.c_str() + 9);
    else if (arg.starts_with("--only="))
      only = arg.substr(7);
    else if (arg.starts_with("--log="))
      log_dir = arg.substr(6);
    else {
      std::fprintf(stderr,
                   "usage: %s [--seconds=600] [--one-seconds=S] [--starts=5] "
                   "[--only=startup|eight|one] [--log=DIR]\n",
                   argv[0]);
      return 2;
    }
  }
  if (one_seconds <= 0) one_seconds = seconds;
  if (seconds < 10 || one_seconds < 10 || starts < 1) {
    std::fprintf(stderr, "at least 10 s of audio and one start\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (only.empty() || only == "startup") halvik::run_startup(8, starts);
  halvik::ListeningCpu one, eight;
  if (only.empty() || only == "one") one = halvik::run_listening(1, one_seconds, log_dir);
  if (only.empty() || only == "eight") eight = halvik::run_listening(8, seconds, log_dir);
  if (one.whole > 0 && eight.whole > 0) {
    // What one receiver more costs, the station's own work (main loop, GUI,
    // health checks) left out: eight receivers over one, per added receiver.
    std::printf("Eight receivers against one, per receiver per second of audio:\n");
    std::printf(
        "  whole run: %.0f us with eight, %.0f us with one (%.2fx); each receiver added "
        "to one costs %.0f us\n",
        1e6 * eight.whole / 8, 1e6 * one.whole, eight.whole / 8 / one.whole,
        1e6 * (eight.whole - one.whole) / 7);
    if (one.listening > 0 && eight.listening > 0)
      std::printf(
          "  listening alone: %.0f us with eight, %.0f us with one (%.2fx); each receiver "
          "added to one costs %.0f us\n",
          1e6 * eight.listening / 8, 1e6 * one.listening, eight.listening / 8 / one.listening,
          1e6 * (eight.listening - one.listening) / 7);
  }
  return 0;
}
