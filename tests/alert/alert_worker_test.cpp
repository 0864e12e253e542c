#include "alert/alert_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "alert/alert_fixture.h"
#include "audio/audio_format.h"
#include "base/local_time.h"
#include "base/process.h"
#include "detect/tone_detector.h"
#include "notify/kelo_client.h"
#include "support/kelo_test_server.h"
#include "support/tone_audio.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;
using test::AlertFixture;

ToneSet page_set(const std::string& name) {
  ToneSet set = test::two_tone(name, 500, 1, 0, 800, 1);
  set.record_seconds = 1;
  set.mp3_emails = "crew@example.org";
  set.amr_emails = "phones@example.org";
  set.text_emails = "text@example.org";
  set.ignore_after = 60;
  return set;
}

class AlertWorkerTest : public AlertFixture {};

TEST_F(AlertWorkerTest, ALongToneBeyondItsPatternStartsOneAlert) {
  ToneSet set = test::long_tone("Long1", 1000, 2);
  set.record_seconds = 1;
  set.mp3_emails = "crew@example.org";
  set.text_emails = "text@example.org";
  use_tones({set});
  start_service();
  ToneDetector detector({station.settings, station.tones, station.clock, station.freq},
                        {.print_block_lines = false, .take_out_on_match = true});
  int matches = 0;
  detector.on_match = [&](const std::string& toneset) {
    ++matches;
    service->start_alert(toneset);
  };
  // The tone lasts 3 s beyond its 2 s pattern; every block of it matches the pattern.
  const auto sound = test::concat({test::sine_blocks(1000, 10 + 15), test::silence_blocks(5)});
  for (size_t at = 0; at + test::kBlock <= sound.size(); at += test::kBlock) {
    std::span<const int16_t> block(sound.data() + at, test::kBlock);
    detector.analyse(block, block_level(block));
  }
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(matches, 1);
  EXPECT_EQ(log.count("starting new alert at"), 1u);
  EXPECT_EQ(log.count("found a new tone to add"), 0u);
  // One early text e-mail and one MP3 e-mail (the WAV: no ffmpeg).
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_FALSE(suppressed("Long1"));
  EXPECT_TRUE(station.alerts.empty());
}

TEST_F(AlertWorkerTest, AStandAlonePageGoesOutWithItsCommandsStatusLineAndReturn) {
  ToneSet set = page_set("A");
  set.alert_command = "alert [d] [wav] [t]";
  set.post_email_command = "post [mp3]";
  set.kelo_tone_id = "tone-7";
  use_tones({set});
  station.settings.update([](Config& c) { c.kelo_api_key = "key"; });
  std::vector<std::string> status;
  station.set_status_line_hook([&](const std::string& line) { status.push_back(line); });
  start_service();

  service->alert("A");
  ASSERT_TRUE(wait_idle());

  const double t = 1614870000.25;
  const RecordingNames names = recording_names("A page", t);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], "alert A page " + names.wav_path() + " " + display_time(t));
  EXPECT_EQ(commands[1], "post " + names.mp3_path());
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].rfind("A page page received at ", 0), 0u);
  EXPECT_EQ(card->last_frames_per_buffer, 1024u);

  // The early text e-mail (its own worker) and the WAV for the MP3 list.
  const auto mails = by_recipient();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails.at("text@example.org,").attach, "");
  EXPECT_EQ(mails.at("crew@example.org,").attach, names.wav_path());
  EXPECT_TRUE(mails.at("crew@example.org,").attachment_exists);
  EXPECT_TRUE(log.has_line("ffmpeg not found, sending as WAV file instead of mp3"));
  EXPECT_TRUE(log.has_line("ffmpeg not found, AMR email not sent!"));
  // The WAV is removed after the e-mails (keep_wav 0).
  EXPECT_FALSE(fs::exists(dir.path() / names.wav_path()));

  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0], std::make_pair(60.0, std::string("A")));
  ASSERT_EQ(audio_alerts.size(), 1u);
  EXPECT_EQ(audio_alerts[0], "tone-7 " + names.mp3_file() + " pre-1");
  EXPECT_TRUE(log.has_line("entry"));
  // The prealert runs beside the recording: the entry line shows its id when
  // it came back before the dispatch (the audio post above always waits for it).
  EXPECT_TRUE(log.has_line("['A', 'A page', 1614870000.25, 'pre-1']") ||
              log.has_line("['A', 'A page', 1614870000.25, 0]"))
      << log.text();
  EXPECT_TRUE(log.has_line("alert_list:  []"));
  EXPECT_TRUE(station.alerts.empty());
}

TEST_F(AlertWorkerTest, ASlowOrSilentKeloServiceNeverHoldsUpTheRecording) {
  const struct {
    const char* answer;
    nlohmann::json audio_arguments;  // of the audio post
  } cases[] = {
      // Answers after 1 s: the audio post carries its id.
      {"slow", {"_id", "hvkReceivedDate", "pagerGroup", "audio"}},
      // Never answers: the audio post goes without an id once the prealert gave up.
      {"timeout", {"hvkReceivedDate", "pagerGroup", "audio"}},
  };
  for (const auto& c : cases) {
    test::KeloTestServer kelo;
    kelo.use(3'000);
    kelo.answer({c.answer});
    ToneSet set = page_set("A");
    set.kelo_tone_id = "tone-7";
    use_tones({set});
    station.settings.update([](Config& config) { config.kelo_api_key = "key"; });
    station.ffmpeg = true;
    auto prealert_returned = std::make_shared<std::atomic<bool>>(false);
    start_service([&](AlertParts& parts) {
      // An MP3 for the audio post, without a real conversion.
      parts.run_and_wait = [](const std::vector<std::string>& argv) {
        std::ofstream(argv.back()) << "ID3 recording";
        return 0;
      };
      parts.kelo_prealert = [prealert_returned](const std::string& tone_id, double time,
                                                const std::string& key) {
        std::string id = Kelo_prealert(tone_id, time, key);
        prealert_returned->store(true);
        return id;
      };
      parts.kelo_audioalert = [this](const std::string& tone_id, double time,
                                     const std::string& mp3, const std::string& key,
                                     const std::string& prealert) {
        Kelo_audioalert(tone_id, time, mp3, key, prealert, clock);
      };
    });
    std::atomic<int> first_read_after_prealert{-1};
    on_read = [&](long long i) {
      if (i == 0) first_read_after_prealert = prealert_returned->load();
    };
    service->alert("A");
    ASSERT_TRUE(wait_idle());
    on_read = nullptr;

    EXPECT_EQ(first_read_after_prealert.load(), 0) << c.answer;
    EXPECT_EQ(by_recipient().count("crew@example.org,"), 1u) << c.answer;
    const auto requests = kelo.requests();
    ASSERT_EQ(requests.size(), 2u) << c.answer;
    EXPECT_EQ(requests[0]["arguments"], nlohmann::json({"hvkReceivedDate", "pagerGroup"}));
    EXPECT_EQ(requests[1]["arguments"], c.audio_arguments) << c.answer;
    EXPECT_EQ(requests[1]["answer"], "ok") << c.answer;
    EXPECT_TRUE(station.alerts.empty());
    mails.clear();
  }
}

TEST_F(AlertWorkerTest, ASecondPageJoinsTheRecordingAndGetsCopiesUnderItsOwnName) {
  use_tones({page_set("A"), page_set("B")});
  station.ffmpeg = true;
  start_service([](AlertParts& parts) {
    parts.run_and_wait = [](const std::vector<std::string>& argv) {
      return system_processes().run_and_wait(argv);
    };
  });
  std::atomic<bool> joined{false};
  on_read = [&](long long i) {
    // Page B is recognised during the main recording.
    if (i == 5 && !joined.exchange(true)) service->alert("B");
  };
  const double t_a = clock.now();
  service->alert("A");
  ASSERT_TRUE(wait_idle());

  EXPECT_EQ(log.count("resetting iterations!"), 1u);
  EXPECT_EQ(log.count("found a new tone to add to an existing alert thread - killing this one"),
            1u);
  const auto groups_logged = log.count("going to try to copy files now");
  EXPECT_EQ(groups_logged, 1u);

  const RecordingNames a = recording_names("A page", t_a);
  std::string b_base;
  for (const auto& entry : fs::directory_iterator(dir.path() / "audio")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("B_page_", 0) == 0 && entry.path().extension() == ".mp3")
      b_base = entry.path().stem().string();
  }
  ASSERT_FALSE(b_base.empty());
  EXPECT_TRUE(fs::exists(dir.path() / "audio" / (b_base + ".amr")));
  EXPECT_TRUE(fs::exists(dir.path() / a.mp3_path()));
  EXPECT_TRUE(
      log.has_line("AMR made by the station's own encoder (ffmpeg made none): " + a.amr_path()) ||
      log.has_line("AMR made by ffmpeg: " + a.amr_path()));

  // Two early text e-mails, then MP3 and AMR for each page, each said to be
  // for its own page's tone set (what a failure line names).
  const auto mails = sent();
  ASSERT_EQ(mails.size(), 6u);
  int b_audio = 0;
  for (const auto& m : mails) {
    const bool b_page = m.subject.rfind("B page", 0) == 0;
    EXPECT_EQ(m.about, b_page ? "for tone set B (B page)" : "for tone set A (A page)");
    if (!b_page || m.attach.empty()) continue;
    ++b_audio;
    EXPECT_NE(m.attach.find(b_base), std::string::npos);
    EXPECT_TRUE(m.attachment_exists);
  }
  EXPECT_EQ(b_audio, 2);
  EXPECT_EQ(resets.size(), 2u);
}

TEST_F(AlertWorkerTest, ARecordingThatCannotStartStillSendsEveryPageAndReturnsItsToneSet) {
  use_tones({page_set("A")});
  card->fail = true;
  start_service();
  service->alert("A");
  ASSERT_TRUE(wait_idle());

  EXPECT_TRUE(
      log.has_line("recording failed for A page - the pages of this alert go out "
                   "without the recording"));
  const auto mails = by_recipient();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails.at("crew@example.org,").attach, "");
  EXPECT_NE(mails.at("crew@example.org,").body.find("The recording of this page is missing."),
            std::string::npos);
  EXPECT_EQ(log.count("does not exist - sending the e-mail without it"), 1u);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_FALSE(suppressed("A"));
  EXPECT_TRUE(station.alerts.empty());
}

TEST_F(AlertWorkerTest, ATimeTextThatCannotBeReadLeavesTheListsUnfiltered) {
  ToneSet set = page_set("A");
  set.exclude_from = "0730";
  set.exclude_to = "08:00";
  set.exclude_emails = "crew@example.org";
  set.text_email_send = "after record";
  use_tones({set});
  start_service();
  service->alert("A");
  ASSERT_TRUE(wait_idle());
  // MP3 (as WAV) and the late text e-mail, to their unfiltered lists.
  const auto mails = by_recipient();
  EXPECT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails.count("crew@example.org,"), 1u);
  EXPECT_EQ(mails.count("text@example.org,"), 1u);
}

class BackupTest : public AlertFixture {
 protected:
  void SetUp() override {
    ToneSet set = page_set("A");
    set.ignore_after = 100;
    use_tones({set});
    start_service([](AlertParts& parts) {
      parts.redundancy.redundant = true;
      parts.redundancy.redundant_delay = 30;
      parts.redundancy.file_access = "local";
      parts.redundancy.tone_tracking_file = "tracking.txt";
      parts.redundancy.redundant_instance_alias = "Backup 1";
    });
  }
};

TEST_F(BackupTest, APageThePrimarySentIsNotSentAgainButComesBack) {
  const double t = clock.now();
  tracking = "A page\t" + std::string("1614870059.0") + "\t0\r\nOther\t1.0\t0\n";
  service->alert("A");
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(log.has_line("found a duplicate for A page at 1614870059.0"));
  EXPECT_TRUE(sent().empty());
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_DOUBLE_EQ(resets[0].first, 70);
  EXPECT_TRUE(
      log.has_line("waiting 30 seconds to check local tracking.txt file for [['A', "
                   "'A page', " +
                   double_text(t) + ", 0]]"));
  EXPECT_TRUE(log.has_line("WAITING"));
}

TEST_F(BackupTest, SixtySecondsApartIsNoDuplicate) {
  tracking = "A page\t1614870060.25\t0\n";
  service->alert("A");
  ASSERT_TRUE(wait_idle());
  EXPECT_FALSE(log.text().find("found a duplicate") != std::string::npos);
  // MP3 (as WAV) and the late text e-mail, which a backup always sends.
  const auto mails = by_recipient();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_NE(mails.at("crew@example.org,").body.find("\nSent from Backup 1 Halvik with delay = 30"),
            std::string::npos);
}

TEST_F(BackupTest, AnUnreadableTrackingFileSendsEverythingJustToBeSafe) {
  tracking_readable = false;
  service->alert("A");
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(log.has_line(
      "Could not access redundant file, program will attempt to send emails just to be safe!"));
  EXPECT_EQ(sent().size(), 2u);
  // Without ffmpeg the MP3 e-mail never counts as sent: no tracking line.
  EXPECT_EQ(tracking, "");
}

TEST_F(AlertWorkerTest, APrimaryWritesTheTrackingLineWhenBothAudioMailsWentOut) {
  ToneSet set = page_set("A");
  set.mp3_emails = set.amr_emails = "";
  use_tones({set});
  start_service([](AlertParts& parts) {
    parts.redundancy.redundant = true;
    parts.redundancy.file_access = "local";
    parts.redundancy.tone_tracking_file = "tracking.txt";
  });
  service->alert("A");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(tracking, "A page\t1614870000.25\t0\n");
  EXPECT_EQ(log.count("I am primary, did not check remote file, attempting to send emails at "),
            1u);
  EXPECT_EQ(log.count("successfully updated tracking.txt with A page at "), 1u);
}

TEST_F(AlertWorkerTest, AToneSetUnknownToTheTablesEndsTheWorkerWithoutAGroup) {
  use_tones({page_set("A")});
  start_service();
  service->alert("Gone");
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(station.alerts.empty());
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(log.count("starting new alert"), 0u);
}

TEST_F(AlertWorkerTest, AfterTheExitClosedRecordingsAPageStillGoesOutWithoutOne) {
  use_tones({page_set("A")});
  start_service();
  service->close_recordings();
  service->alert("A");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(card->opens, 0);
  EXPECT_EQ(by_recipient().count("crew@example.org,"), 1u);
  EXPECT_FALSE(suppressed("A"));
}

// A point where a worker stops until the test lets it go on.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool wait_reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return reached_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false, open_ = false;
};

struct ExitCase {
  const char* name;
  bool during_recording;  // else during the MP3 list's e-mail
  bool finishes;          // the delivery ends before the time is up
  const char* owed;
};

class AlertExitTest : public AlertFixture, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(AlertExitTest, TheExitWaitsForTheDeliveriesAndNamesWhatItCuts) {
  const ExitCase& c = GetParam();
  use_tones({page_set("A")});
  Gate gate;
  on_read = [&](long long i) {
    if (c.during_recording && i == 3) gate.pass();
  };
  start_service([&](AlertParts& parts) {
    parts.mail = [&, fake = parts.mail](const std::string& to, const std::string& subject,
                                        const std::string& body, const std::string& attach,
                                        const std::string& about) {
      if (!c.during_recording && !attach.empty()) gate.pass();
      return fake(to, subject, body, attach, about);
    };
  });
  service->start_alert("A");
  ASSERT_TRUE(gate.wait_reached());

  std::atomic<int> finished{-1};
  std::thread exit([&] { finished = service->finish_deliveries(60); });
  const std::string waiting =
      "waiting up to 60 seconds for the running alerts to finish their deliveries: ";
  auto logged = [&](const std::string& text) {
    for (int i = 0; i < 3000 && log.text().find(text) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return log.text().find(text) != std::string::npos;
  };
  EXPECT_TRUE(logged(waiting));
  // The station's clock decides: 59 s on, the exit still waits.
  clock.advance(59);
  EXPECT_EQ(finished.load(), -1);
  if (c.finishes) {
    gate.open();
    exit.join();
    EXPECT_EQ(finished.load(), 1);
    EXPECT_TRUE(log.has_line("the running alerts finished their deliveries"));
    EXPECT_EQ(log.count("the exit cut an alert short"), 0u);
  } else {
    clock.advance(2);
    exit.join();
    gate.open();
    EXPECT_EQ(finished.load(), 0);
    EXPECT_TRUE(log.has_line(std::string("the exit cut an alert short - not delivered: ") + c.owed))
        << log.text();
  }
  ASSERT_TRUE(wait_idle());
  // Whatever the exit did, the page went out once the worker could go on.
  EXPECT_EQ(by_recipient().count("crew@example.org,"), 1u);
  // Nothing is owed any more: a second exit does not wait.
  log.clear();
  EXPECT_TRUE(service->finish_deliveries(60));
  EXPECT_EQ(log.count("waiting up to"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlertExitTest,
    ::testing::Values(ExitCase{"recording_finishes", true, true, ""},
                      ExitCase{"recording_cut", true, false,
                               "tone set A (A page): the recording and every e-mail"},
                      ExitCase{"mail_finishes", false, true, ""},
                      ExitCase{"mail_cut", false, false,
                               "tone set A (A page): the WAV e-mail to crew@example.org"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvik
