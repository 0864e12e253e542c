#include "notify/outbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using State = FailedAttempt::State;

constexpr double kDay = 24;  // outbox_expire_hours as configured by default
constexpr double kNever = 1e9;

NewOutboxEntry mp3_mail(std::string tone_set = "fire-north") {
  return {DeliveryChannel::mail,
          tone_set,
          "crew@example.org, chief@example.org",
          R"({"smtp":"config.cfg","subject":"Page fire north","attach":"./audio/p1.mp3"})",
          {"./audio/p1.mp3", "./audio/p1.wav"}};
}

std::vector<std::string> ids(const std::vector<OutboxEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& item : fs::directory_iterator(folder))
    if (item.is_regular_file()) out.push_back(item.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class OutboxTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::FakeClock clock{1765857600.5};  // 2025-12-16 04:00:00.5 UTC
  Outbox outbox{dir.path(), clock};
  test::CapturedLog log;

  fs::path file_of(const OutboxEntry& e) const { return dir / "outbox" / (e.id + ".json"); }
};

TEST_F(OutboxTest, AnEntryIsOnDiskBeforeItsFirstAttemptAndGoneOnceDelivered) {
  ASSERT_EQ(outbox.load().pending, 0u);
  const OutboxEntry entry = outbox.add(mp3_mail());

  EXPECT_TRUE(entry.id.starts_with("20251216T040000Z.")) << entry.id;
  EXPECT_TRUE(valid_outbox_id(entry.id));
  EXPECT_EQ(entry.payload,
            R"({"attach":"./audio/p1.mp3","smtp":"config.cfg","subject":"Page fire north"})");
  EXPECT_THAT(entry.files, ElementsAre("audio/p1.mp3", "audio/p1.wav"));
  EXPECT_EQ(entry.created, clock.now());
  EXPECT_EQ(entry.attempts, 0);

  // Whole and owner-only: entries hold addresses.
  ASSERT_TRUE(fs::exists(file_of(entry)));
  EXPECT_EQ(mode_of(file_of(entry)), 0600u);
  EXPECT_EQ(mode_of(dir / "outbox"), 0700u);
  EXPECT_EQ(mode_of(dir / "outbox/failed"), 0700u);
  const auto doc = nlohmann::json::parse(dir.read("outbox/" + entry.id + ".json"));
  EXPECT_EQ(doc["id"], entry.id);
  EXPECT_EQ(doc["channel"], "mail");
  EXPECT_EQ(doc["payload"]["smtp"], "config.cfg");

  EXPECT_EQ(outbox.pending_count(), 1u);
  EXPECT_THAT(outbox.due(), IsEmpty()) << "the caller's own first attempt holds it";
  EXPECT_TRUE(outbox.delivered(entry.id));
  EXPECT_FALSE(fs::exists(file_of(entry)));
  EXPECT_EQ(outbox.pending_count(), 0u);
  EXPECT_FALSE(outbox.delivered(entry.id));
  ASSERT_EQ(outbox.recently_delivered().size(), 1u);
  EXPECT_EQ(outbox.recently_delivered()[0].id, entry.id);
  EXPECT_EQ(outbox.recently_delivered()[0].finished, clock.now());

  EXPECT_NE(outbox.add(mp3_mail()).id, entry.id) << "ids differ within one second";
}

TEST_F(OutboxTest, RefusesAPayloadThatIsNoJsonObject) {
  for (const char* payload : {"", "[1,2]", "{\"a\":", "\"text\""}) {
    NewOutboxEntry bad = mp3_mail();
    bad.payload = payload;
    EXPECT_THROW(outbox.add(bad), std::invalid_argument) << payload;
  }
  EXPECT_EQ(outbox.pending_count(), 0u);
}

TEST_F(OutboxTest, ControlCharactersNeverReachTheLogLineTexts) {
  NewOutboxEntry e = mp3_mail("fire\nnorth");
  e.description = "crew@example.org\r\nforged line";
  const OutboxEntry entry = outbox.add(e);
  EXPECT_EQ(entry.tone_set, "fire north");
  EXPECT_EQ(entry.description, "crew@example.org  forged line");
  EXPECT_EQ(outbox.failed_attempt(entry.id, "421 busy\nforged", kDay).entry.last_reason,
            "421 busy forged");
}

TEST(OutboxId, OnlyTextsMadeLikeAnIdAreIds) {
  struct Case {
    const char* id;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {"20251216T040000Z.0123456789abcdef", true},
           {"20251216T040000Z.0123456789ABCDEF", false},
           {"20251216T040000Z.0123456789abcde", false},
           {"20251216T040000Z.0123456789abcdef0", false},
           {"../../config.cfg", false},
           {"20251216T040000Z/0123456789abcdef", false},
           {"2025121xT040000Z.0123456789abcdef", false},
           {"", false},
       })
    EXPECT_EQ(valid_outbox_id(c.id), c.valid) << c.id;
}

TEST(OutboxRetryWait, GrowsToHalfAnHourThenStays) {
  const std::vector<std::pair<int, double>> table = {
      {1, 60}, {2, 120}, {3, 300}, {4, 600}, {5, 1800}, {6, 1800}, {7, 1800}, {50, 1800},
  };
  for (const auto& [attempts, wait] : table)
    EXPECT_EQ(outbox_retry_wait(attempts), wait) << attempts;
}

TEST_F(OutboxTest, AFailedEntryFallsDueAfterEachWaitAndNotBefore) {
  const OutboxEntry entry = outbox.add(mp3_mail());
  for (int attempt = 1; attempt <= 7; ++attempt) {
    const double failed_at = clock.now();
    const FailedAttempt result = outbox.failed_attempt(entry.id, "SMTP server unreachable", kDay);
    ASSERT_EQ(result.state, State::retry);
    EXPECT_EQ(result.entry.attempts, attempt);
    EXPECT_EQ(result.entry.last_reason, "SMTP server unreachable");
    EXPECT_EQ(result.entry.next_attempt - failed_at, outbox_retry_wait(attempt)) << attempt;
    EXPECT_EQ(outbox.next_due(), result.entry.next_attempt);

    clock.advance(outbox_retry_wait(attempt) - 1);
    EXPECT_THAT(outbox.due(), IsEmpty()) << attempt;
    clock.advance(1);
    const auto due = outbox.due();
    ASSERT_THAT(ids(due), ElementsAre(entry.id)) << attempt;
    EXPECT_EQ(due[0].payload, entry.payload) << "due entries carry what a retry needs";
    EXPECT_THAT(outbox.due(), IsEmpty()) << "claimed until its attempt reports back";
    EXPECT_EQ(outbox.next_due(), std::nullopt);
  }
  // The clock set back by two hours (corrected after a boot with a time
  // from the future): a wait of minutes must not become one of hours.
  ASSERT_EQ(outbox.failed_attempt(entry.id, "SMTP server unreachable", kDay).state, State::retry);
  clock.advance(-7200);
  EXPECT_EQ(outbox.next_due(), clock.now());
  EXPECT_THAT(ids(outbox.due()), ElementsAre(entry.id));
  EXPECT_TRUE(outbox.delivered(entry.id));
}

TEST_F(OutboxTest, ExpiryMovesTheEntryToFailedOnceAfterALastAttemptAtTheDeadline) {
  const OutboxEntry entry = outbox.add(mp3_mail());
  const double deadline = entry.created + 3600;
  // 1 hour expiry: failures at 0, 1, 3, 8 and 18 minutes, then the wait of
  // 30 minutes is cut to the deadline at 60 minutes.
  const std::vector<double> due_at = {60, 180, 480, 1080, 2880, 3600};
  for (double at : due_at) {
    const FailedAttempt result = outbox.failed_attempt(entry.id, "connection refused", 1);
    ASSERT_EQ(result.state, State::retry);
    EXPECT_EQ(result.entry.next_attempt, entry.created + at);
    clock.set(result.entry.next_attempt);
    ASSERT_EQ(outbox.due().size(), 1u);
  }
  ASSERT_EQ(clock.now(), deadline);
  const FailedAttempt expired = outbox.failed_attempt(entry.id, "connection refused", 1);
  EXPECT_EQ(expired.state, State::expired);
  EXPECT_EQ(expired.entry.id, entry.id);
  EXPECT_EQ(expired.entry.attempts, 7);
  EXPECT_EQ(expired.entry.description, "crew@example.org, chief@example.org");
  EXPECT_EQ(expired.entry.finished, deadline);

  EXPECT_EQ(outbox.failed_attempt(entry.id, "connection refused", 1).state, State::unknown)
      << "reported once";
  EXPECT_EQ(outbox.pending_count(), 0u);
  EXPECT_FALSE(fs::exists(file_of(entry)));
  EXPECT_THAT(names_in(dir / "outbox/failed"), ElementsAre(entry.id + ".json"));
  const auto failed = outbox.failed();
  ASSERT_THAT(ids(failed), ElementsAre(entry.id));
  EXPECT_EQ(failed[0].last_reason, "connection refused");
  EXPECT_EQ(failed[0].attempts, 7);
  clock.advance(86400);
  EXPECT_THAT(outbox.due(), IsEmpty());

  // Sent back by hand: due now, with its payload, the expiry counting afresh.
  EXPECT_TRUE(outbox.retry_now(entry.id));
  EXPECT_THAT(names_in(dir / "outbox/failed"), IsEmpty());
  const auto due = outbox.due();
  ASSERT_THAT(ids(due), ElementsAre(entry.id));
  EXPECT_EQ(due[0].payload, entry.payload);
  EXPECT_EQ(outbox.failed_attempt(entry.id, "still refused", 1).state, State::retry);
}

TEST_F(OutboxTest, ARestartedStationResumesItsEntriesWithTheirIdsAndAttempts) {
  const OutboxEntry first = outbox.add(mp3_mail());
  clock.advance(5);
  const OutboxEntry second = outbox.add(
      {DeliveryChannel::webhook, "fire-south", "https://hooks.example.org/page", R"({"n":2})", {}});
  ASSERT_EQ(outbox.failed_attempt(first.id, "timeout", kDay).state, State::retry);
  clock.advance(60);
  ASSERT_EQ(outbox.due().size(), 1u);
  const FailedAttempt again = outbox.failed_attempt(first.id, "timeout", kDay);
  // `second` is still claimed by an attempt the station was killed in.

  Outbox restarted(dir.path(), clock);
  EXPECT_EQ(restarted.load().pending, 2u);
  const auto pending = restarted.pending();
  ASSERT_THAT(ids(pending), ElementsAre(first.id, second.id));
  EXPECT_EQ(pending[0].attempts, 2);
  EXPECT_EQ(pending[0].next_attempt, again.entry.next_attempt);
  EXPECT_EQ(pending[0].created, first.created);
  EXPECT_EQ(pending[0].last_reason, "timeout");
  EXPECT_EQ(pending[1].channel, DeliveryChannel::webhook);
  EXPECT_EQ(pending[1].attempts, 0);
  EXPECT_TRUE(pending[1].payload.empty()) << "listings leave the payload on disk";

  const auto due_now = restarted.due();
  ASSERT_THAT(ids(due_now), ElementsAre(second.id));
  EXPECT_EQ(due_now[0].payload, R"({"n":2})");
  clock.set(again.entry.next_attempt);
  EXPECT_THAT(ids(restarted.due()), ElementsAre(first.id));
}

TEST_F(OutboxTest, AnEntryFileCutShortIsMovedAsideWithALogLineAndNeverTriedAgain) {
  const OutboxEntry whole = outbox.add(mp3_mail());
  const std::string text = dir.read("outbox/" + whole.id + ".json");
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> broken = {
      {"20251216T040000Z.00000000000000a1.json", text.substr(0, text.size() / 2)},
      {"20251216T040000Z.00000000000000a2.json", ""},
      {"20251216T040000Z.00000000000000a3.json", "[]"},
      // whole, but under another entry's name
      {"20251216T040000Z.00000000000000a4.json", text},
      // a new entry's file cut short by a crash before it was renamed
      {"20251216T040000Z.00000000000000a5.json.1a2b3c4d.tmp", text.substr(0, 20)},
  };
  for (const Case& c : broken) dir.write("outbox/" + c.name, c.text);
  // An update cut short beside the whole entry it was to replace: removed.
  dir.write("outbox/" + whole.id + ".json.0badf00d.tmp", text.substr(0, 30));

  Outbox restarted(dir.path(), clock);
  const OutboxLoad loaded = restarted.load();
  EXPECT_EQ(loaded.pending, 1u);
  EXPECT_EQ(loaded.unreadable, broken.size());
  EXPECT_THAT(ids(restarted.pending()), ElementsAre(whole.id));
  EXPECT_THAT(names_in(dir / "outbox"), ElementsAre(whole.id + ".json"));
  for (const Case& c : broken) {
    EXPECT_TRUE(fs::exists(dir / "outbox/failed" / (c.name + ".unreadable"))) << c.name;
    EXPECT_THAT(log.text(), HasSubstr("Outbox: " + c.name + " cannot be read as a delivery ("))
        << c.name;
    EXPECT_THAT(log.text(), HasSubstr("moved to outbox/failed/" + c.name + ".unreadable"));
  }
  EXPECT_THAT(restarted.failed(), IsEmpty()) << "unreadable files are no entries";

  log.clear();
  Outbox once_more(dir.path(), clock);
  EXPECT_EQ(once_more.load().unreadable, 0u);
  EXPECT_THAT(log.text(), IsEmpty());

  // Cut short while pending: its next attempt sets it aside instead of trying.
  dir.write("outbox/" + whole.id + ".json", text.substr(0, 40));
  EXPECT_THAT(once_more.due(), IsEmpty());
  EXPECT_EQ(once_more.pending_count(), 0u);
  EXPECT_THAT(log.text(), HasSubstr("Outbox: " + whole.id + ".json cannot be read"));
}

TEST_F(OutboxTest, RecordingsStayNeededUntilTheirLastEntryIsDone) {
  const OutboxEntry mp3 = outbox.add(mp3_mail());
  const OutboxEntry upload = outbox.add(
      {DeliveryChannel::upload, "fire-north", "ftp.example.org", "{}", {"audio/p1.mp3"}});
  for (const fs::path& name : {fs::path("./audio/p1.mp3"), fs::path("audio/p1.mp3"),
                               dir / "audio/p1.mp3", dir / "audio/../audio/p1.mp3"})
    EXPECT_TRUE(outbox.needs_file(name)) << name;
  EXPECT_TRUE(outbox.needs_file("./audio/p1.wav"));
  EXPECT_FALSE(outbox.needs_file("./audio/p2.mp3"));
  EXPECT_FALSE(outbox.needs_file("/elsewhere/audio/p1.mp3"));

  Outbox restarted(dir.path(), clock);
  restarted.load();
  EXPECT_TRUE(restarted.needs_file("./audio/p1.wav")) << "after a restart too";

  EXPECT_TRUE(outbox.delivered(mp3.id));
  EXPECT_FALSE(outbox.needs_file("./audio/p1.wav"));
  EXPECT_TRUE(outbox.needs_file("./audio/p1.mp3")) << "the upload still sends it";
  EXPECT_EQ(outbox.failed_attempt(upload.id, "refused", 0).state, State::expired);
  EXPECT_FALSE(outbox.needs_file("./audio/p1.mp3"));
}

TEST_F(OutboxTest, DropAndRetryNowFromTheGui) {
  const OutboxEntry waiting = outbox.add(mp3_mail());
  ASSERT_EQ(outbox.failed_attempt(waiting.id, "timeout", kDay).state, State::retry);
  EXPECT_TRUE(outbox.retry_now(waiting.id));
  EXPECT_THAT(ids(outbox.due()), ElementsAre(waiting.id));
  ASSERT_EQ(outbox.failed_attempt(waiting.id, "timeout", kDay).state, State::retry);
  EXPECT_TRUE(outbox.drop(waiting.id));
  EXPECT_FALSE(fs::exists(file_of(waiting)));
  EXPECT_FALSE(outbox.needs_file("audio/p1.mp3"));

  // Dropped during its attempt: the attempt's report removes it, and its
  // write of the attempt does not bring the file back.
  const OutboxEntry claimed = outbox.add(mp3_mail());
  EXPECT_TRUE(outbox.drop(claimed.id));
  EXPECT_THAT(outbox.pending(), IsEmpty());
  EXPECT_FALSE(outbox.retry_now(claimed.id));
  EXPECT_EQ(outbox.failed_attempt(claimed.id, "timeout", kDay).state, State::unknown);
  EXPECT_FALSE(fs::exists(file_of(claimed)));
  EXPECT_EQ(outbox.pending_count(), 0u);

  const OutboxEntry failed = outbox.add(mp3_mail());
  ASSERT_EQ(outbox.failed_attempt(failed.id, "refused", 0).state, State::expired);
  EXPECT_TRUE(outbox.drop(failed.id));
  EXPECT_THAT(outbox.failed(), IsEmpty());
  EXPECT_FALSE(outbox.drop(failed.id));

  // An id from the GUI never names a file outside the outbox.
  dir.write("config.cfg", "[Section1]\n");
  dir.write("outbox/failed/x.json", "{}");
  for (const char* id : {"../../config.cfg", "../config", "x", "../../config"}) {
    EXPECT_FALSE(outbox.drop(id)) << id;
    EXPECT_FALSE(outbox.retry_now(id)) << id;
  }
  EXPECT_TRUE(fs::exists(dir / "config.cfg"));
  EXPECT_TRUE(fs::exists(dir / "outbox/failed/x.json"));
}

TEST_F(OutboxTest, ThreadsAddDeliverAndFailAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kEach = 40;
  std::atomic<bool> adding{true};
  std::vector<std::thread> threads;
  std::atomic<int> delivered{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const OutboxEntry e = outbox.add(mp3_mail("set-" + std::to_string(t)));
        if (i % 2) {
          delivered += outbox.delivered(e.id);
        } else {
          EXPECT_EQ(outbox.failed_attempt(e.id, "busy", kNever).state, State::retry);
        }
      }
    });
  }
  // A retry loop and the GUI beside them.
  std::thread retry([&] {
    while (adding) {
      clock.advance(30);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (const OutboxEntry& e : outbox.due()) delivered += outbox.delivered(e.id);
      (void)outbox.pending();
      (void)outbox.needs_file("audio/p1.mp3");
    }
  });
  for (auto& t : threads) t.join();
  adding = false;
  retry.join();
  clock.advance(3600);
  for (const OutboxEntry& e : outbox.due()) delivered += outbox.delivered(e.id);

  EXPECT_EQ(delivered, kThreads * kEach);
  EXPECT_EQ(outbox.pending_count(), 0u);
  EXPECT_FALSE(outbox.needs_file("audio/p1.mp3"));
  EXPECT_THAT(names_in(dir / "outbox"), IsEmpty());
}

}  // namespace
}  // namespace halvik
