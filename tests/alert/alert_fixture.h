/*
 * A test fixture that builds a Station in a temporary directory with a fake clock, a scripted
 * recording backend and fake AlertParts whose lambdas append mails, commands, tone resets, uploads
 * and tracking writes to vectors under one mutex. A test calls use_tones, then start_service,
 * optionally adjusting the parts, before alerting. on_read and level script the sound and events
 * at a given read. The destructor waits for the workers to go idle, so none outlives the fields it
 * writes.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "alert/alert_worker.h"
#include "alert/scripted_stream.h"
#include "detect/tone_loader.h"
#include "detect/tone_tables.h"
#include "station/station.h"
#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/tone_sets.h"

namespace halvik::test {

// A sound card for recordings only, scripted read by read (see ScriptedStream);
// `on_read` runs before each read of any stream, with the read's number.
class ScriptedBackend : public AudioBackend {
 public:
  ScriptedBackend(FakeClock& clock, std::function<int16_t(long long)> level)
      : clock_(clock), level_(std::move(level)) {}
  std::unique_ptr<AudioInput> open_input(int) override {
    // Only recordings are scripted; any attempt to open a detection stream here throws.
    throw AudioError("no detection stream here");
  }
  std::unique_ptr<RecordingStream> open_recording(int channels,
                                                  unsigned long frames_per_buffer) override {
    // Set fail to make the recording fail to open; a failed open is not counted in opens.
    if (fail) throw AudioError("cannot open the audio stream: Device unavailable");
    ++opens;
    // Kept so a test can check the buffer size the workers asked for, e.g. 1024.
    last_frames_per_buffer = frames_per_buffer;
    return std::make_unique<ScriptedStream>(clock_, channels, level_);
  }
  bool fail = false;
  int opens = 0;
  unsigned long last_frames_per_buffer = 0;

 private:
  FakeClock& clock_;
  std::function<int16_t(long long)> level_;
};

struct SentMail {
  std::string to, subject, body, attach;
  bool attachment_exists = false;
  std::string about;
  std::string message_id;
};

// A station with fake transports: every call the alert workers make is recorded.
class AlertFixture : public ::testing::Test {
 protected:
  AlertFixture() {
    std::filesystem::create_directories(dir.path() / "audio");
    Config config;
    config.audio_threshold = Number(1000LL);
    config.mp3_bitrate = "32k";
    station.settings.replace(config);
    // Without ffmpeg by default; tests that need conversion set it to true.
    station.ffmpeg = false;
    auto backend = std::make_unique<ScriptedBackend>(clock, [this](long long i) {
      if (on_read) on_read(i);
      if (level) return level(i);
      // Default sound: reads 0 and 1 are 5000, then odd reads 3000 and even reads -3000, e.g. read
      // 2 gives -3000 and read 3 gives 3000.
      return static_cast<int16_t>(i < 2 ? 5000 : (i % 2 ? 3000 : -3000));
    });
    // Raw pointer taken before ownership moves to the station; it stays valid as long as the
    // station does.
    card = backend.get();
    station.audio = std::move(backend);
  }
  ~AlertFixture() override {
    if (service) {
      // A failure is reported if the workers are not idle within 60 s.
      EXPECT_TRUE(service->workers().wait_idle(60));
    }
  }

  void use_tones(std::vector<ToneSet> sets) { station.tones.publish(ToneTables::build(sets)); }

  // The service with fake parts; `change` adjusts them first.
  void start_service(const std::function<void(AlertParts&)>& change = {}) {
    AlertParts parts;
    parts.mail = [this](const std::string& to, const std::string& subject, const std::string& body,
                        const std::string& attach, const std::string& about,
                        const std::string& message_id) {
      std::lock_guard lock(mutex);
      mails.push_back({to, subject, body, attach,
                       !attach.empty() && std::filesystem::exists(dir.path() / attach), about,
                       message_id});
      // Every e-mail is accepted unless a test wraps parts.mail.
      return SendResult{1, "sent"};
    };
    parts.start_shell = [this](const std::string& command, std::function<void()> ended) {
      std::lock_guard lock(mutex);
      commands.push_back(command);
      // The end callback is kept, not run: the test calls command_ends to end the command when it
      // chooses.
      if (ended) command_ends.push_back(std::move(ended));
    };
    parts.run_and_wait = [](const std::vector<std::string>&) { return ProgramEnd{}; };
    parts.reset_tones = [this](Number delay, const std::string& toneset) {
      {
        std::lock_guard lock(mutex);
        resets.push_back({delay.as_double(), toneset});
      }
      // Restores the tone set at once, outside the lock, whatever `delay` is.
      station.tones.restore(toneset);
    };
    parts.kelo_prealert = [](const std::string&, double, const std::string&) {
      return std::string("pre-1");
    };
    parts.kelo_audioalert = [this](const std::string& id, double, const std::string& mp3,
                                   const std::string&, const std::string& prealert) {
      std::lock_guard lock(mutex);
      audio_alerts.push_back(id + " " + std::filesystem::path(mp3).filename().string() + " " +
                             prealert);
      return true;
    };
    parts.upload_ftp =
        parts.upload_sftp = [this](const std::string&, const std::string&, const std::string&,
                                   const std::vector<std::string>& files, const std::string&) {
          std::lock_guard lock(mutex);
          uploads.push_back(files);
          return SendResult{1, ""};
        };
    parts.read_tone_tracking = [this] {
      std::lock_guard lock(mutex);
      // With tracking_readable false, the read throws like an unreachable tracking file.
      if (!tracking_readable) throw std::runtime_error("connection refused");
      return tracking;
    };
    parts.append_tone_tracking = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      tracking += line;
    };
    parts.encode_amr = [](const std::string& path, std::span<const int16_t>) {
      // A small file is written so the AMR attachment exists.
      std::ofstream(path) << "#!AMR\n";
    };
    // change runs after the defaults, so a test can replace a part or wrap the default, as the
    // tests do with parts.mail.
    if (change) change(parts);
    service = AlertService::create(station, std::move(parts));
  }

  bool wait_idle() { return service->workers().wait_idle(60); }
  std::vector<SentMail> sent() {
    std::lock_guard lock(mutex);
    // Returns a copy taken under the lock, so callers iterate while workers may still append.
    return mails;
  }
  // The e-mails by recipient list (each list got at most one).
  std::map<std::string, SentMail> by_recipient() {
    std::map<std::string, SentMail> out;
    // A later e-mail to the same list would overwrite an earlier one.
    for (auto& m : sent()) out[m.to] = m;
    return out;
  }
  bool suppressed(const std::string& name) {
    auto tables = station.tones.current();
    // `name` must be a tone set in the current tables.
    return tables->suppressed(*tables->index_of(name));
  }

  TempDir dir;
  CapturedLog log;
  FakeClock clock{1614870000.25};
  Station station{dir.path(), clock};
  ScriptedBackend* card = nullptr;
  // Runs on the recording's thread before each read, so it must guard anything it shares with the
  // test.
  std::function<void(long long)> on_read;
  // The sound of read i of any recording stream, when set.
  std::function<int16_t(long long)> level;
  std::shared_ptr<AlertService> service;

  std::mutex mutex;
  std::vector<SentMail> mails;
  std::vector<std::string> commands;
  // What runs when a command that asked to hear of its end ends; the test
  // decides when.
  std::vector<std::function<void()>> command_ends;
  std::vector<std::pair<double, std::string>> resets;
  std::vector<std::string> audio_alerts;
  std::vector<std::vector<std::string>> uploads;
  std::string tracking;
  bool tracking_readable = true;
};

}  // namespace halvik::test
