// How fast a recognised page reaches the crews: from the match to the alert
// command's start and to the early text e-mail's first SMTP byte, and from the
// end of a 15 s recording to the MP3 e-mail accepted by a local SMTP server
// (conversion and sending apart).
//
//   build/bench/alert_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "alert/alert_worker.h"
#include "audio/audio_decode.h"
#include "base/logger.h"
#include "base/process.h"
#include "detect/tone_tables.h"
#include "notify/mail.h"
#include "station/station.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// A minimal SMTP server on 127.0.0.1 that accepts everything and notes when a
// connection opened and when a message was accepted.
class BenchSmtp {
 public:
  // Binds to port 0 on the loopback address, so the kernel picks a free port, and reads that port
  // back with getsockname for the mail settings. The serving thread is detached and runs until
  // accept fails.
  BenchSmtp() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 16);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  int port() const { return port_; }
  // Waits for the next connection / accepted message after `since`.
  Steady::time_point opened_after(Steady::time_point since) { return wait(opened_, since); }
  Steady::time_point accepted_after(Steady::time_point since) { return wait(accepted_, since); }

 private:
  // Blocks until the stamp is later than `since`. Each kind of event has one slot that note
  // overwrites, so if two events come first, the caller gets the later one.
  Steady::time_point wait(Steady::time_point& what, Steady::time_point since) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return what > since; });
    return what;
  }
  // Stamps and notifies under the same mutex that wait holds, so a waiter cannot miss the change
  // between its check and its sleep; notify_all wakes callers of both opened_after and
  // accepted_after.
  void note(Steady::time_point& what) {
    std::lock_guard lock(mutex_);
    what = Steady::now();
    changed_.notify_all();
  }
  // Serves one connection at a time on this thread, so a second client waits in the listen backlog
  // until the first closes. The opened stamp is taken on accept, before the greeting is written.
  void serve() {
    while (true) {
      int c = accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      note(opened_);
      talk(c);
      close(c);
    }
  }
  static void say(int c, const char* text) { (void)!write(c, text, strlen(text)); }
  // Appends each read to a buffer and takes only complete lines from it, so commands split across
  // reads still parse. A read of zero or less ends the session.
  void talk(int c) {
    say(c, "220 bench\r\n");
    std::string in;
    bool data = false;
    char buf[65536];
    while (true) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, n);
      size_t end;
      while (true) {
        // In DATA mode the text before the end marker is discarded unchecked. For the buffer
        // "abc\r\n.\r\nQUIT\r\n" the marker is found at 3, and erasing 3+5 bytes leaves "QUIT\r\n"
        // for the command branch.
        if (data) {
          if ((end = in.find("\r\n.\r\n")) == std::string::npos) break;
          in.erase(0, end + 5);
          data = false;
          note(accepted_);
          say(c, "250 queued\r\n");
          continue;
        }
        if ((end = in.find("\r\n")) == std::string::npos) break;
        const std::string line = in.substr(0, end);
        in.erase(0, end + 2);
        // Anything but DATA and QUIT, including malformed lines, is answered 250, so any client's
        // dialogue goes through.
        if (line.starts_with("DATA")) {
          data = true;
          say(c, "354 go on\r\n");
        } else if (line.starts_with("QUIT")) {
          say(c, "221 bye\r\n");
          return;
        } else {
          say(c, "250 ok\r\n");
        }
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  Steady::time_point opened_{}, accepted_{};
};

// A sound card whose reads are there at once: the alert path without waiting.
class InstantStream : public RecordingStream {
 public:
  int channels() const override { return 1; }
  // Fills every requested frame at once with a square wave that alternates -3000 and +3000,
  // starting with -3000 at frame 0, so no read ever waits for sound.
  void read(int16_t* out, size_t frames) override {
    for (size_t i = 0; i < frames; ++i) out[i] = static_cast<int16_t>(i % 2 ? 3000 : -3000);
  }
  void write(const int16_t*, size_t) override {}
  void stop() override {}
  void start() override {}
};
class InstantBackend : public AudioBackend {
 public:
  // Both inputs and recordings get the instant stream, whatever device index or length is asked
  // for.
  std::unique_ptr<AudioInput> open_input(int) override { return std::make_unique<InstantStream>(); }
  std::unique_ptr<RecordingStream> open_recording(int, unsigned long) override {
    return std::make_unique<InstantStream>();
  }
};

// Members are built in declaration order: dir, then the SMTP server, then station. The comma
// expression creates dir/audio before Station is given dir, so it depends on dir being declared
// first.
struct Bench {
  fs::path dir = fs::temp_directory_path() / ("alert_bench_" + std::to_string(getpid()));
  BenchSmtp smtp;
  Station station{(fs::create_directories(dir / "audio"), dir)};
  // The mail settings point at the bench server's chosen port with no security and no
  // authentication, so each e-mail goes in plain SMTP to 127.0.0.1.
  Bench() {
    install_log_sink(std::make_shared<Logger>(dir, station.clock));
    Config c;
    c.audio_threshold = Number(1000LL);
    c.mp3_bitrate = "32k";
    c.email_server = "127.0.0.1";
    c.email_port = smtp.port();
    c.email_security = "none";
    c.email_authentication = 0;
    c.email_from = "station@example.org";
    station.settings.replace(c);
    station.audio = std::make_unique<InstantBackend>();
  }
  // The log sink is removed before the directory is deleted.
  ~Bench() {
    install_log_sink(nullptr);
    fs::remove_all(dir);
  }
};

// One tone set with a record length of zero, an alert command of "true" and a text-mail recipient.
void BM_MatchToAlertCommandAndFirstSmtpByte(benchmark::State& state) {
  Bench bench;
  ToneSet set;
  set.name = "Tone1";
  set.description = "Engine 1";
  set.atone = 500;
  set.btone = 800;
  set.record_seconds = 0;
  set.text_emails = "text@example.org";
  set.alert_command = "true";
  bench.station.tones.publish(ToneTables::build({set}));
  std::mutex mutex;
  Steady::time_point command_started;
  AlertParts parts;
  parts.mail = [&](const std::string& to, const std::string& s, const std::string& b,
                   const std::string& a, const std::string& about, const std::string& id) {
    return mail(bench.station.mail_context(), to, s, b, a, about, id);
  };
  // The callback argument is ignored and the command runs to completion before the stamp. The
  // mutex guards command_started, which the benchmark loop reads.
  parts.start_shell = [&](const std::string& command, std::function<void()>) {
    // Measured to the moment the shell child runs.
    system_processes().run_and_wait({"/bin/sh", "-c", command});
    std::lock_guard lock(mutex);
    command_started = Steady::now();
  };
  // The stub reports exit status 0 with empty output and runs nothing.
  parts.run_and_wait = [](const std::vector<std::string>&) { return ProgramEnd{0, ""}; };
  // Resetting a set restores it by name in the station's published tones.
  parts.reset_tones = [&](Number, const std::string& name) { bench.station.tones.restore(name); };
  auto service = AlertService::create(bench.station, parts);
  double command_ms = 0, smtp_ms = 0;
  // opened_after blocks until the first SMTP connection after the match. wait_idle then lets the
  // workers finish, so command_started holds this round's stamp before it is read. Only
  // match-to-connection is reported as the iteration's time; the command latency is summed apart
  // and averaged afterwards.
  for (auto _ : state) {
    const auto match = Steady::now();
    service->start_alert("Tone1");
    const auto first_byte = bench.smtp.opened_after(match);
    service->workers().wait_idle(60);
    std::lock_guard lock(mutex);
    command_ms += std::chrono::duration<double, std::milli>(command_started - match).count();
    smtp_ms += std::chrono::duration<double, std::milli>(first_byte - match).count();
    state.SetIterationTime(std::chrono::duration<double>(first_byte - match).count());
  }
  state.counters["alert_command_ms"] = command_ms / state.iterations();
  state.counters["first_smtp_byte_ms"] = smtp_ms / state.iterations();
}
BENCHMARK(BM_MatchToAlertCommandAndFirstSmtpByte)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The 15 s recording's WAV, as the recording leaves it.
fs::path fifteen_seconds(const fs::path& dir) {
  // 15 × kSampleRate mono samples. The product of two sines stays within ±8000, and the slow sine
  // varies the loudness over the recording.
  std::vector<int16_t> sound(15 * kSampleRate);
  for (size_t i = 0; i < sound.size(); ++i)
    sound[i] = static_cast<int16_t>(8000 * std::sin(i * 0.07) * std::sin(i * 0.0003));
  const fs::path wav = dir / "audio" / "Engine_1.wav";
  write_wav_file(wav, sound, 1);
  return wav;
}

void BM_Mp3ConversionOf15Seconds(benchmark::State& state) {
  Bench bench;
  const fs::path wav = fifteen_seconds(bench.dir);
  const fs::path mp3 = bench.dir / "audio" / "Engine_1.mp3";
  for (auto _ : state) {
    // The old MP3 is removed first because -n makes ffmpeg refuse to overwrite, which would turn
    // later iterations into instant failures.
    fs::remove(mp3);
    system_processes().run_and_wait(
        {"ffmpeg", "-loglevel", "quiet", "-n", "-i", wav.string(), "-b:a", "32k", mp3.string()});
  }
}
BENCHMARK(BM_Mp3ConversionOf15Seconds)->Unit(benchmark::kMillisecond)->Iterations(10);

// The AMR run as specified; ffmpeg builds without an AMR-NB encoder fail it
// quickly, and the station then encodes the AMR itself.
void BM_FfmpegAmrRunOf15Seconds(benchmark::State& state) {
  Bench bench;
  const fs::path wav = fifteen_seconds(bench.dir);
  const fs::path amr = bench.dir / "audio" / "Engine_1.amr";
  for (auto _ : state) {
    // The same removal as for the MP3, so each run writes the AMR anew.
    fs::remove(amr);
    system_processes().run_and_wait({"ffmpeg", "-loglevel", "quiet", "-n", "-i", wav.string(),
                                     "-ac", "1", "-ar", "8000", "-ab", "10.2k", amr.string()});
  }
}
BENCHMARK(BM_FfmpegAmrRunOf15Seconds)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Mp3MailOf15Seconds(benchmark::State& state) {
  Bench bench;
  const fs::path wav = fifteen_seconds(bench.dir);
  // The conversion runs once before the loop, so only the sending is timed.
  system_processes().run_and_wait({"ffmpeg", "-loglevel", "quiet", "-n", "-i", wav.string(), "-b:a",
                                   "32k", (bench.dir / "audio/Engine_1.mp3").string()});
  for (auto _ : state) {
    const SendResult sent = mail(bench.station.mail_context(), "crew@example.org", "Engine 1",
                                 "body", "./audio/Engine_1.mp3");
    // A failed send ends the benchmark with the sender's message instead of timing failures.
    if (!sent.ok) state.SkipWithError(sent.message.c_str());
  }
}
BENCHMARK(BM_Mp3MailOf15Seconds)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace halvik

// Supplies main, which parses the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
