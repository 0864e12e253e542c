#include "alert/alert_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "alert/alert_fixture.h"
#include "audio/audio_decode.h"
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
using test::SentMail;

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

  // The early text e-mail (its own worker), the WAV for the MP3 list and
  // the AMR.
  const auto mails = by_recipient();
  ASSERT_EQ(mails.size(), 3u);
  EXPECT_EQ(mails.at("text@example.org,").attach, "");
  EXPECT_EQ(mails.at("crew@example.org,").attach, names.wav_path());
  EXPECT_TRUE(mails.at("crew@example.org,").attachment_exists);
  EXPECT_TRUE(log.has_line("ffmpeg not found, sending as WAV file instead of mp3"));
  // The AMR list still gets an AMR, from the station's own encoder.
  EXPECT_EQ(mails.at("phones@example.org,").attach, names.amr_path());
  EXPECT_TRUE(mails.at("phones@example.org,").attachment_exists);
  EXPECT_TRUE(log.has_line("AMR made by the station's own encoder (ffmpeg not found): " +
                           names.amr_path()));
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
    const KeloEndpoint endpoint = kelo.use(3'000);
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
        return ProgramEnd{0, ""};
      };
      parts.kelo_prealert = [prealert_returned, endpoint](const std::string& tone_id, double time,
                                                          const std::string& key) {
        std::string id = Kelo_prealert(endpoint, tone_id, time, key);
        prealert_returned->store(true);
        return id;
      };
      parts.kelo_audioalert = [this, endpoint](const std::string& tone_id, double time,
                                               const std::string& mp3, const std::string& key,
                                               const std::string& prealert) {
        return Kelo_audioalert(endpoint, tone_id, time, mp3, key, prealert, clock) ==
               kKeloAudioSent;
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
      return run_to_end(system_processes(), argv);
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

  EXPECT_EQ(log.count("a page joined the alert group - recording on to iterations: "), 1u);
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

// How a conversion run ends, as a stand-in for ffmpeg makes it end.
struct ConversionCase {
  const char* name;
  int status;
  const char* written;  // what it leaves in the output file; nullptr: no file
  const char* why;      // the reason logged; nullptr: the MP3 counts as made
};

class ConversionTest : public AlertFixture, public ::testing::WithParamInterface<ConversionCase> {};

// Only a run that ended well and left a file with something in it makes an
// MP3; otherwise the MP3 list gets the WAV, says so, and the page does not
// count as sent (a backup then sends it too).
TEST_P(ConversionTest, OnlyAWholeMp3GoesOutAsTheRecording) {
  const ConversionCase c = GetParam();
  use_tones({page_set("A")});
  station.ffmpeg = true;
  std::vector<std::vector<std::string>> runs;
  start_service([&](AlertParts& parts) {
    parts.redundancy.redundant = true;
    parts.redundancy.file_access = "local";
    parts.redundancy.tone_tracking_file = "tracking.txt";
    parts.run_and_wait = [&, c](const std::vector<std::string>& argv) {
      {
        std::lock_guard lock(mutex);
        runs.push_back(argv);
      }
      // The AMR run ends as Debian's ffmpeg does: no AMR encoder.
      if (std::find(argv.begin(), argv.end(), "8000") != argv.end())
        return ProgramEnd{1, "Automatic encoder selection failed\n"};
      if (c.written) std::ofstream(argv.back()) << c.written;
      return ProgramEnd{c.status, c.status ? "Invalid bit rate\n" : ""};
    };
  });
  service->alert("A");
  ASSERT_TRUE(wait_idle());
  const RecordingNames names = recording_names("A page", 1614870000.25);

  // No conversion reads the station's input (its terminal).
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& argv : runs) {
    EXPECT_EQ(argv.at(0), "ffmpeg");
    EXPECT_NE(std::find(argv.begin(), argv.end(), "-nostdin"), argv.end());
  }

  const auto mails = by_recipient();
  const SentMail& mp3 = mails.at("crew@example.org,");
  EXPECT_TRUE(mp3.attachment_exists);
  const SentMail& amr = mails.at("phones@example.org,");
  EXPECT_EQ(amr.attach, names.amr_path());
  EXPECT_TRUE(amr.attachment_exists);
  if (!c.why) {
    EXPECT_EQ(mp3.attach, names.mp3_path());
    EXPECT_EQ(log.count("done converting to MP3 A page "), 1u);
    EXPECT_EQ(tracking, "A page\t1614870000.25\t0\n");
    return;
  }
  EXPECT_EQ(mp3.attach, names.wav_path());
  EXPECT_NE(mp3.body.find("The MP3 of this page could not be made; the recording is attached as a "
                          "WAV file."),
            std::string::npos)
      << mp3.body;
  EXPECT_FALSE(fs::exists(dir.path() / names.mp3_path())) << "what the failed run left";
  EXPECT_EQ(log.count("done converting to MP3"), 0u);
  EXPECT_TRUE(log.has_line("MP3 conversion failed for A page - " + std::string(c.why)));
  EXPECT_TRUE(
      log.has_line("the MP3 of A page could not be made - sending as WAV file instead of MP3"));
  EXPECT_EQ(tracking, "");
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ConversionTest,
    ::testing::Values(ConversionCase{"Made", 0, "ID3 sound", nullptr},
                      ConversionCase{"FailedWithEmptyFile", 1, "",
                                     "ffmpeg ended with status 1: Invalid bit rate"},
                      ConversionCase{"FailedWithPartialFile", 1, "ID3",
                                     "ffmpeg ended with status 1: Invalid bit rate"},
                      ConversionCase{"EndedWellButEmpty", 0, "", "ffmpeg wrote an empty file"},
                      ConversionCase{"EndedWellWithoutFile", 0, nullptr, "ffmpeg wrote no file"}),
    [](const auto& info) { return std::string(info.param.name); });

// The MP3 and the AMR e-mail of a page, each made or not, accepted or refused.
struct RecordingMailCase {
  const char* name;
  bool mp3_made, amr_made;
  bool mp3_refused, amr_refused;
  const char* undelivered;  // the page's detail in the recent pages
};

class RecordingMailTest : public AlertFixture,
                          public ::testing::WithParamInterface<RecordingMailCase> {};

// Each e-mail carries its own kind of recording, or the WAV in its place and
// says which kind could not be made; a failure is told under the e-mail's
// own kind, and only a page whose two recordings both went out is written
// to the tracking file.
TEST_P(RecordingMailTest, EachRecordingMailGoesOutUnderItsOwnKind) {
  const RecordingMailCase c = GetParam();
  use_tones({page_set("A")});
  station.ffmpeg = true;
  start_service([&](AlertParts& parts) {
    parts.redundancy.redundant = true;
    parts.redundancy.file_access = "local";
    parts.redundancy.tone_tracking_file = "tracking.txt";
    parts.run_and_wait = [c](const std::vector<std::string>& argv) {
      // ffmpeg makes no AMR: the station's own encoder does, or not.
      if (std::find(argv.begin(), argv.end(), "8000") != argv.end())
        return ProgramEnd{1, "Automatic encoder selection failed\n"};
      if (!c.mp3_made) return ProgramEnd{1, "Invalid bit rate\n"};
      std::ofstream(argv.back()) << "ID3 sound";
      return ProgramEnd{0, ""};
    };
    parts.encode_amr = [c](const std::string& path, std::span<const int16_t>) {
      if (!c.amr_made) throw std::runtime_error("no AMR encoder");
      std::ofstream(path) << "#!AMR\n";
    };
    parts.mail = [&, c, send = parts.mail](const std::string& to, const std::string& subject,
                                           const std::string& body, const std::string& attach,
                                           const std::string& about,
                                           const std::string& message_id) {
      send(to, subject, body, attach, about, message_id);
      const bool refused = to == "crew@example.org,"     ? c.mp3_refused
                           : to == "phones@example.org," ? c.amr_refused
                                                         : false;
      return SendResult{!refused, refused ? "refused" : "sent"};
    };
  });
  service->alert("A");
  ASSERT_TRUE(wait_idle());
  const RecordingNames names = recording_names("A page", 1614870000.25);

  const auto mails = by_recipient();
  const struct {
    const char* list;
    const char* kind;
    bool made;
    std::string path;
  } kinds[] = {{"crew@example.org,", "MP3", c.mp3_made, names.mp3_path()},
               {"phones@example.org,", "AMR", c.amr_made, names.amr_path()}};
  for (const auto& k : kinds) {
    const SentMail& mail = mails.at(k.list);
    EXPECT_TRUE(mail.attachment_exists) << k.kind;
    EXPECT_EQ(mail.attach, k.made ? k.path : names.wav_path()) << k.kind;
    const std::string note = std::string("The ") + k.kind +
                             " of this page could not be made; the recording is attached as a "
                             "WAV file.";
    EXPECT_EQ(mail.body.find(note) != std::string::npos, !k.made) << k.kind << ": " << mail.body;
    EXPECT_EQ(
        log.has_line(std::string("the ") + k.kind +
                     " of A page could not be made - sending as WAV file instead of " + k.kind),
        !k.made)
        << k.kind;
  }
  const auto pages = station.alerts.recent_pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].detail, c.undelivered);
  EXPECT_EQ(pages[0].state, std::string(c.undelivered).empty() ? PageRecord::State::delivered
                                                               : PageRecord::State::not_delivered);
  const bool both_out = c.mp3_made && c.amr_made && !c.mp3_refused && !c.amr_refused;
  EXPECT_EQ(tracking, both_out ? "A page\t1614870000.25\t0\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RecordingMailTest,
    ::testing::Values(
        RecordingMailCase{"BothMadeAndSent", true, true, false, false, ""},
        RecordingMailCase{"AmrNotMade", true, false, false, false, ""},
        RecordingMailCase{"Mp3NotMade", false, true, false, false, ""},
        RecordingMailCase{"Mp3Refused", true, true, true, false, "MP3 e-mail"},
        RecordingMailCase{"AmrRefused", true, true, false, true, "AMR e-mail"},
        RecordingMailCase{"BothRefused", true, true, true, true, "MP3 e-mail, AMR e-mail"},
        RecordingMailCase{"WavForAmrRefused", true, false, false, true, "AMR e-mail (as WAV)"},
        RecordingMailCase{"WavForMp3Refused", false, true, true, false, "MP3 e-mail (as WAV)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The real ffmpeg with a bit rate it refuses: it stops and leaves an empty
// MP3, which must not go out as the recording.
TEST_F(AlertWorkerTest, ABitRateFfmpegRefusesSendsTheWavAndSaysSo) {
  use_tones({page_set("A")});
  station.ffmpeg = true;
  station.settings.update([](Config& c) { c.mp3_bitrate = "32kbps"; });
  start_service([](AlertParts& parts) {
    parts.run_and_wait = [](const std::vector<std::string>& argv) {
      return run_to_end(system_processes(), argv);
    };
  });
  service->alert("A");
  ASSERT_TRUE(wait_idle());
  const RecordingNames names = recording_names("A page", 1614870000.25);
  const auto mails = by_recipient();
  EXPECT_EQ(mails.at("crew@example.org,").attach, names.wav_path());
  EXPECT_TRUE(mails.at("crew@example.org,").attachment_exists);
  EXPECT_NE(mails.at("crew@example.org,").body.find("The MP3 of this page could not be made"),
            std::string::npos);
  EXPECT_TRUE(mails.at("phones@example.org,").attachment_exists);
  EXPECT_EQ(log.count("MP3 conversion failed for A page - ffmpeg ended with status "), 1u);
  // ffmpeg's own words name the bit rate.
  EXPECT_GE(log.count("32kbps"), 1u) << testing::PrintToString(log.lines());
}

// Without ffmpeg the WAV is the recording: the upload carries it, and with
// keep_wav 0 it goes only once the post-e-mail command that names it and the
// upload have ended.
TEST_F(AlertWorkerTest, TheWavStaysUntilTheCommandAndUploadThatNameItHaveRun) {
  ToneSet set = page_set("A");
  set.post_email_command = "cp [wav] /elsewhere";
  use_tones({set});
  station.settings.update([](Config& c) {
    c.upload_ftp_server = "files.example.org";
    c.upload_ftp_username = "station";
    c.upload_ftp_password = "secret";
    c.upload_ftp_port = 22;
  });
  std::vector<bool> uploaded_there;
  start_service([&](AlertParts& parts) {
    parts.upload_sftp = [&](const std::string&, const std::string&, const std::string&,
                            const std::vector<std::string>& files, const std::string&) {
      std::lock_guard lock(mutex);
      uploads.push_back(files);
      for (const auto& f : files) uploaded_there.push_back(fs::exists(f));
      return SendResult{1, ""};
    };
  });
  service->alert("A");
  ASSERT_TRUE(wait_idle());
  const RecordingNames names = recording_names("A page", 1614870000.25);
  const fs::path wav = (dir.path() / names.wav_path()).lexically_normal();

  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0], std::vector<std::string>{wav.string()});
  EXPECT_EQ(uploaded_there, std::vector<bool>{true});
  ASSERT_EQ(command_ends.size(), 1u);
  EXPECT_TRUE(fs::exists(wav)) << "removed while the post-e-mail command still runs";
  command_ends[0]();
  command_ends.clear();
  // The upload's worker lets go of the WAV as it ends, which may come just
  // after the service went idle.
  for (int i = 0; i < 500 && fs::exists(wav); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(wav));
}

TEST_F(AlertWorkerTest, TheGroupsRecordingHoldsTheMessageOfEveryPage) {
  ToneSet a = page_set("A"), b = page_set("B");
  a.record_seconds = 3;  // 32 reads
  b.record_seconds = 4;  // 43 reads: the page that joins records as long as it asks
  b.mp3_emails = "rescue@example.org";
  use_tones({a, b});
  station.settings.update([](Config& c) { c.keep_wav = 1; });
  start_service();
  // Reads 0 and 1 end the wait for audio; A's message follows until B's page
  // is recognised during read 20, then B's message.
  constexpr int16_t kFirst = 2000, kSecond = 4000;
  level = [](long long i) -> int16_t { return i < 2 ? 5000 : i < 20 ? kFirst : kSecond; };
  on_read = [&](long long i) {
    if (i == 20) service->alert("B");
  };
  const double t_a = clock.now();
  service->alert("A");
  ASSERT_TRUE(wait_idle());

  const RecordingNames names = recording_names("A page", t_a);
  const auto wav = decode_audio_file(dir.path() / names.wav_path(), 1);
  const auto count = [&](int16_t v) {
    return static_cast<size_t>(std::count(wav.begin(), wav.end(), v)) / kRecordFrames;
  };
  EXPECT_EQ(count(kFirst), 18u);       // every read of it
  EXPECT_EQ(count(kSecond), 1u + 43);  // the read of the join and 4 s after it
  // Without ffmpeg the WAV goes to the MP3 lists: both pages get the one file.
  const auto mails = by_recipient();
  EXPECT_EQ(mails.at("crew@example.org,").attach, names.wav_path());
  EXPECT_EQ(mails.at("rescue@example.org,").attach, names.wav_path());
  EXPECT_TRUE(mails.at("rescue@example.org,").attachment_exists);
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
  // The MP3 and AMR lists hear of the page all the same.
  const auto mails = by_recipient();
  ASSERT_EQ(mails.size(), 3u);
  for (const char* list : {"crew@example.org,", "phones@example.org,"}) {
    EXPECT_EQ(mails.at(list).attach, "");
    EXPECT_NE(mails.at(list).body.find("The recording of this page is missing."),
              std::string::npos);
  }
  EXPECT_EQ(log.count("does not exist - sending the e-mail without it"), 2u);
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
  // MP3 (as WAV), AMR and the late text e-mail, to their unfiltered lists.
  const auto mails = by_recipient();
  EXPECT_EQ(mails.size(), 3u);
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
  // MP3 (as WAV), AMR and the late text e-mail, which a backup always sends.
  const auto mails = by_recipient();
  ASSERT_EQ(mails.size(), 3u);
  EXPECT_NE(mails.at("crew@example.org,").body.find("\nSent from Backup 1 Halvik with delay = 30"),
            std::string::npos);
}

TEST_F(BackupTest, AnUnreadableTrackingFileSendsEverythingJustToBeSafe) {
  tracking_readable = false;
  service->alert("A");
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(log.has_line(
      "Could not access redundant file, program will attempt to send emails just to be safe!"));
  EXPECT_EQ(sent().size(), 3u);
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

TEST_F(AlertWorkerTest, ThePagesStayListedWithWhetherTheirRecordingWasDelivered) {
  ToneSet quiet = page_set("B");
  quiet.amr_emails = "";
  use_tones({page_set("A"), quiet});
  station.ffmpeg = true;
  start_service([](AlertParts& parts) {
    const auto send = parts.mail;
    parts.mail = [send](const std::string& to, const std::string& subject, const std::string& body,
                        const std::string& attach, const std::string& about,
                        const std::string& message_id) {
      send(to, subject, body, attach, about, message_id);
      // The phones' mail server is down.
      return SendResult{to.find("phones@") == std::string::npos, "refused"};
    };
  });
  service->alert("A");
  ASSERT_TRUE(wait_idle());
  clock.advance(60);
  service->alert("B");
  ASSERT_TRUE(wait_idle());

  const auto pages = station.alerts.recent_pages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].entry.toneset, "B") << "newest first";
  EXPECT_EQ(pages[0].state, PageRecord::State::delivered);
  EXPECT_EQ(pages[1].entry.toneset, "A");
  EXPECT_EQ(pages[1].entry.alert_time, 1614870000.25);
  EXPECT_EQ(pages[1].state, PageRecord::State::not_delivered);
  EXPECT_EQ(pages[1].detail, "AMR e-mail");
  EXPECT_TRUE(station.alerts.empty()) << "the list outlives the alerts";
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
                                        const std::string& about, const std::string& message_id) {
      if (!c.during_recording && !attach.empty()) gate.pass();
      return fake(to, subject, body, attach, about, message_id);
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
