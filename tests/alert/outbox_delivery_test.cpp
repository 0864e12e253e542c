/*
 * Tests that a failed delivery is stored in the station outbox, retried on a schedule under the
 * same message id, and ends either delivered or expired into the failed list with a notice to the
 * administrator. Most tests start the alert service through the fixture with a mail hook that
 * records every e-mail and refuses the crew's while crew_server_down is set. Time is driven by
 * advancing the fixture clock and calling retry_due, either directly or through next_retry, which
 * jumps to the outbox's next due time. Further tests check that a pending WAV stays on disk, that
 * a new Station on the same folder resumes what was pending, and that secrets are read from the
 * settings at each retry.
 */
#include "alert/outbox_delivery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "alert_fixture.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;
using test::AlertFixture;
using test::SentMail;

// A page to the MP3 list only: without ffmpeg its e-mail carries the WAV.
ToneSet crew_set() {
  ToneSet set = test::two_tone("A", 500, 1, 0, 800, 1);
  set.record_seconds = 1;
  // Only the MP3 list is set, so each page makes exactly one crew e-mail and one outbox entry when
  // it fails.
  set.mp3_emails = "crew@example.org";
  set.ignore_after = 60;
  return set;
}

// The alert path with a mail server that refuses the crew's e-mails while
// `crew_server_down` is set; every other e-mail (the admin's) goes.
class OutboxDeliveryTest : public AlertFixture {
 protected:
  void start() {
    use_tones({crew_set()});
    start_service([this](AlertParts& parts) {
      // The fixture's fake is captured by value and called first, so sent() records every attempt,
      // refused ones included; only then is the result chosen.
      parts.mail = [this, fake = parts.mail](const std::string& to, const std::string& subject,
                                             const std::string& body, const std::string& attach,
                                             const std::string& about, const std::string& id) {
        fake(to, subject, body, attach, about, id);
        if (to.find("crew@") != std::string::npos && crew_server_down)
          return SendResult{0, "SMTPConnectError: connection refused"};
        return SendResult{1, "sent"};
      };
    });
  }
  // Keeps the recorded mails in send order, so index 0 is the first attempt and back() the latest.
  std::vector<SentMail> sent_to(const std::string& who) {
    std::vector<SentMail> out;
    for (const auto& m : sent())
      if (m.to.find(who) != std::string::npos) out.push_back(m);
    return out;
  }
  // Moves the clock to the next retry and runs it.
  void next_retry() {
    // The test fails here if nothing is pending; a due time already passed leaves the clock alone,
    // so the advance is never negative.
    const auto due = station.outbox.next_due();
    ASSERT_TRUE(due.has_value());
    if (*due > clock.now()) clock.advance(*due - clock.now());
    service->outbox().retry_due();
  }

  // Starts true, so the first crew e-mail of every test using start() is refused.
  std::atomic<bool> crew_server_down{true};
};

TEST_F(OutboxDeliveryTest, AMailThatFailedIsDeliveredByARetryUnderTheSameMessageId) {
  start();
  service->alert("A");
  // Waits until the alert's work is done, so the first attempt and its outbox entry exist before
  // they are checked.
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(sent_to("crew@").size(), 1u);
  ASSERT_EQ(station.outbox.pending_count(), 1u);
  const OutboxEntry entry = station.outbox.pending().at(0);
  EXPECT_EQ(entry.channel, DeliveryChannel::mail);
  EXPECT_EQ(entry.tone_set, "A");
  // The first send already carries the entry id as its message id, which lets the retries reuse
  // it.
  EXPECT_EQ(sent_to("crew@")[0].message_id, entry.id);
  // The line says which delivery failed, to whom, why, and when it is tried again.
  EXPECT_EQ(log.count("delivery failed: the WAV e-mail to crew@example.org for tone set A: "
                      "SMTPConnectError: connection refused - trying again at "),
            1u);

  // Nothing is due before the first wait has passed.
  clock.advance(30);
  EXPECT_EQ(service->outbox().retry_due(), 0u);
  // next_retry jumps past the first wait; this second attempt is refused again.
  next_retry();  // still down
  // attempts counts every send, the first included, so one retry makes 2.
  EXPECT_EQ(station.outbox.pending().at(0).attempts, 2);

  crew_server_down = false;
  next_retry();
  const auto crew = sent_to("crew@");
  // Three crew e-mails: the first refusal, the refused retry and the delivered one, all with the
  // same id, attachment and body.
  ASSERT_EQ(crew.size(), 3u);
  for (const auto& m : crew) {
    EXPECT_EQ(m.message_id, entry.id);
    EXPECT_EQ(m.attach, crew[0].attach);
    EXPECT_EQ(m.body, crew[0].body);
  }
  EXPECT_EQ(station.outbox.pending_count(), 0u);
  EXPECT_EQ(log.count("delivered on attempt 3: the WAV e-mail to crew@example.org"), 1u);
  // Delivered means gone: no later round sends it again.
  clock.advance(24 * 3600);
  EXPECT_EQ(service->outbox().retry_due(), 0u);
}

TEST_F(OutboxDeliveryTest, ADeliveryThatNeverGoesExpiresIntoFailedAndTellsTheAdministrator) {
  station.settings.update([](Config& c) {
    c.outbox_expire_hours = 2;
    c.admin_email = "admin@example.org";
    c.instance_id = "Station 5";
  });
  start();
  service->alert("A");
  ASSERT_TRUE(wait_idle());
  // The round cap of 100 stops the loop even if the entry never leaves pending.
  int rounds = 0;
  while (station.outbox.pending_count() > 0 && rounds++ < 100) next_retry();
  // 1, 2, 5, 10, 30, 30, 30 minutes and the last attempt at the two hours.
  EXPECT_LE(rounds, 10);
  EXPECT_EQ(station.outbox.pending_count(), 0u);
  const auto failed = station.outbox.failed();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].last_reason, "SMTPConnectError: connection refused");
  // The entry's life spans at least the two hours set in outbox_expire_hours.
  EXPECT_GE(failed[0].finished - failed[0].created, 2 * 3600.0);
  EXPECT_EQ(log.count("delivery given up after"), 1u);

  const auto admin = sent_to("admin@");
  ASSERT_EQ(admin.size(), 1u);
  EXPECT_EQ(admin[0].subject, "Halvik Station 5: a delivery was given up");
  EXPECT_NE(admin[0].body.find("WAV e-mail to crew@example.org for tone set A"), std::string::npos);
  EXPECT_NE(admin[0].body.find(failed[0].id), std::string::npos);
  // The notice names the failed delivery and its id in the body but carries no attachment.
  EXPECT_EQ(admin[0].attach, "");
}

TEST_F(OutboxDeliveryTest, AWavAPendingDeliverySendsIsKeptUntilItIsDelivered) {
  // With keep_wav at 0 the WAV is removed once its e-mail has gone, so its survival below is owed
  // only to the pending entry.
  station.settings.update([](Config& c) { c.keep_wav = 0; });
  start();
  service->alert("A");
  ASSERT_TRUE(wait_idle());
  const std::string wav = sent_to("crew@").at(0).attach;
  ASSERT_FALSE(wav.empty());
  EXPECT_TRUE(fs::exists(dir.path() / wav)) << "removed while its e-mail is pending";

  crew_server_down = false;
  next_retry();
  // attachment_exists is taken at send time, showing the file was still there when the retry went.
  EXPECT_TRUE(sent_to("crew@").back().attachment_exists);
  EXPECT_FALSE(fs::exists(dir.path() / wav)) << "kept after its e-mail went";
}

TEST_F(OutboxDeliveryTest, AStationStartedAgainDeliversWhatTheOneBeforeLeftPending) {
  start();
  service->alert("A");
  ASSERT_TRUE(wait_idle());
  const std::string id = station.outbox.pending().at(0).id;

  // A second station on the same folder, as after a kill and a restart.
  Station again{dir.path(), clock};
  again.settings.replace(*station.settings.get());
  // load reads the entries the first station left in the folder and reports one pending.
  ASSERT_EQ(again.outbox.load().pending, 1u);
  std::vector<SentMail> resent;
  AlertParts parts;
  parts.mail = [&](const std::string& to, const std::string& subject, const std::string& body,
                   const std::string& attach, const std::string& about, const std::string& mid) {
    // Records whether the attachment exists at the moment of sending, as the fixture's fake does.
    resent.push_back({to, subject, body, attach, fs::exists(dir.path() / attach), about, mid});
    return SendResult{1, "sent"};
  };
  OutboxDelivery delivery(again, parts);
  // Far past the first retry wait but not past the expiry, so one retry_due round sends the entry.
  clock.advance(24 * 3600 - 120);  // before its expiry
  EXPECT_EQ(delivery.retry_due(), 1u);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].message_id, id);
  EXPECT_TRUE(resent[0].attachment_exists);
  EXPECT_EQ(again.outbox.pending_count(), 0u);
}

TEST_F(OutboxDeliveryTest, KeloAndUploadRetriesTakeTheirSecretsFromTheSettingsNotTheOutbox) {
  ToneSet set = crew_set();
  set.kelo_tone_id = "tone-7";
  use_tones({set});
  station.settings.update([](Config& c) {
    c.kelo_api_key = "Kelo-Key-1";
    c.upload_ftp_server = "files.example.org";
    c.upload_ftp_username = "station";
    c.upload_ftp_password = "Upload-Pass-1";
  });
  // Shared by both hooks: Kelo and upload fail until it is cleared.
  std::atomic<bool> down{true};
  std::vector<std::string> keys, passwords;
  start_service([&](AlertParts& parts) {
    parts.kelo_audioalert = [&](const std::string&, double, const std::string& mp3,
                                const std::string& key, const std::string&) {
      // The fixture's mutex guards the vectors the hooks append to.
      std::lock_guard lock(mutex);
      keys.push_back(key);
      // Checked at the first send and at the retry alike.
      EXPECT_TRUE(fs::path(mp3).is_absolute());
      return !down.load();
    };
    parts.upload_ftp = [&](const std::string& server, const std::string& user,
                           const std::string& password, const std::vector<std::string>& files,
                           const std::string&) {
      std::lock_guard lock(mutex);
      passwords.push_back(password);
      EXPECT_EQ(server, "files.example.org");
      EXPECT_EQ(user, "station");
      EXPECT_EQ(files.size(), 1u);
      // The refusal reason holds a newline, so the log check below matches only the start of the
      // line.
      return down ? SendResult{0, "ConnectionError\nconnection refused"}
                  : SendResult{1, "uploaded"};
    };
  });
  service->alert("A");
  ASSERT_TRUE(wait_idle());
  std::set<DeliveryChannel> pending;
  for (const auto& entry : station.outbox.pending()) pending.insert(entry.channel);
  EXPECT_EQ(pending, (std::set<DeliveryChannel>{DeliveryChannel::kelo, DeliveryChannel::upload}));
  EXPECT_EQ(log.count("delivery failed: the FTP upload to files.example.org of "), 1u);
  // No secret is kept on disk.
  for (const auto& file : fs::directory_iterator(station.outbox.folder())) {
    if (!file.is_regular_file()) continue;
    const std::string text = test::read_file(file.path());
    EXPECT_EQ(text.find("Kelo-Key-1"), std::string::npos);
    EXPECT_EQ(text.find("Upload-Pass-1"), std::string::npos);
  }

  // The operator puts in new credentials; the retries use them.
  station.settings.update([](Config& c) {
    c.kelo_api_key = "Kelo-Key-2";
    c.upload_ftp_password = "Upload-Pass-2";
  });
  down = false;
  // 120 seconds passes the first wait, so both entries are due in a single round.
  clock.advance(120);
  EXPECT_EQ(service->outbox().retry_due(), 2u);
  EXPECT_EQ(station.outbox.pending_count(), 0u);
  // Each list holds the first attempt's secret, then the retry's, which shows the retry read the
  // updated settings.
  EXPECT_EQ(keys, (std::vector<std::string>{"Kelo-Key-1", "Kelo-Key-2"}));
  EXPECT_EQ(passwords, (std::vector<std::string>{"Upload-Pass-1", "Upload-Pass-2"}));
}

}  // namespace
}  // namespace halvik
