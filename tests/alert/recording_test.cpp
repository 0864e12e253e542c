#include "alert/recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "alert/scripted_stream.h"
#include "support/captured_log.h"

namespace halvik {
namespace {

constexpr int16_t kLoud = 5000;
constexpr int16_t kQuiet = 10;

RecordingPlan plan_with(double record_seconds, double release_time) {
  RecordingPlan plan;
  plan.description = "Engine 1";
  plan.alert_time = 1614870000.25;
  plan.record_seconds = record_seconds;
  plan.release_time = release_time;
  plan.audio_threshold = 1000;
  plan.toneset_index = 0;
  return plan;
}

struct Fixture {
  test::CapturedLog log;
  test::FakeClock clock{1614870000.25};
  std::atomic<long long> token{kNoPlayback};
};

TEST(RecordReads, FollowTheReadLength) {
  EXPECT_EQ(record_reads(15), 161);
  EXPECT_EQ(record_reads(120), 1291);
  EXPECT_EQ(record_reads(0), 0);
  EXPECT_EQ(record_reads(0.2), 2);
}

TEST(AlertRecorder, ZeroSecondsAndNoReleaseRecordNothing) {
  Fixture f;
  test::ScriptedStream stream(f.clock, 1, [](long long) { return kLoud; });
  AlertRecorder recorder(stream, f.clock, f.token, {});
  recorder.restart_and_delay(plan_with(0, 0));
  EXPECT_TRUE(recorder.record(plan_with(0, 0)).empty());
  EXPECT_EQ(stream.stops(), 1);
  EXPECT_EQ(stream.starts(), 1);
  // The first pass crossed the threshold: two reads, nothing more.
  EXPECT_EQ(stream.reads(), 2);
  EXPECT_TRUE(f.log.has_line("threshold exceeded"));
  EXPECT_TRUE(f.log.has_line("iterations: 0"));
}

TEST(AlertRecorder, SilenceWaitsFiftyPassesThenRecordsAndReleasesAfterQuietPasses) {
  Fixture f;
  test::ScriptedStream stream(f.clock, 1, [](long long) { return kQuiet; });
  AlertRecorder recorder(stream, f.clock, f.token, {});
  auto plan = plan_with(1, 1.5);
  const auto samples = recorder.record(plan);
  EXPECT_FALSE(f.log.has_line("threshold exceeded"));
  // 50 passes of 2 reads, 10 reads of main recording, 8 release passes of 2 reads.
  EXPECT_EQ(stream.reads(), 100 + 10 + 16);
  EXPECT_EQ(samples.size(), size_t(10 + 16) * kRecordFrames);
}

TEST(AlertRecorder, ALoudReleasePassStartsTheQuietCountAgain) {
  Fixture f;
  // Reads from 10 on are the release (no wait: the first pass is loud).
  // Release pass p covers reads 10 + 2p and 11 + 2p; only the second read counts.
  const long long release = 2 + 10;
  test::ScriptedStream stream(f.clock, 1, [&](long long i) -> int16_t {
    if (i < release) return kLoud;
    const long long pass = (i - release) / 2, second = (i - release) % 2;
    if (pass == 3 && second == 1) return kLoud;  // loud: counts loud
    if (pass == 5 && second == 0) return kLoud;  // first read loud only: counts quiet
    return kQuiet;
  });
  AlertRecorder recorder(stream, f.clock, f.token, {});
  recorder.record(plan_with(1, 1.5));
  // Passes 0-2 quiet, 3 loud, then 8 quiet passes: 4..11.
  EXPECT_EQ(stream.reads(), release + 12 * 2);
}

// Every sample of read i is i: the recording shows which reads it kept.
TEST(AlertRecorder, AJoinExtendsTheMainRecordingAndKeepsWhatWasRecorded) {
  struct Case {
    const char* what;
    std::vector<long long> joins;  // reads during which another page joins
    long long main_reads;
  };
  // Reads 0 and 1 are the loud pass that ends the wait; the main recording
  // of 1 s (10 reads) begins at read 2.
  const Case cases[] = {
      {"no join", {}, 10},
      {"a join before the main recording", {0}, 10},
      {"a join at the fourth read: 10 reads after it", {5}, 3 + 1 + 10},
      {"a second join extends again", {5, 10}, 8 + 1 + 10},
      {"a join at the last read", {11}, 9 + 1 + 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    size_t pages = 1;
    test::ScriptedStream stream(f.clock, 1, [&](long long i) -> int16_t {
      if (std::find(c.joins.begin(), c.joins.end(), i) != c.joins.end()) ++pages;
      return static_cast<int16_t>(i < 2 ? kLoud : i);
    });
    size_t closed_with = 0;
    AlertRecorder recorder(stream, f.clock, f.token,
                           {.pages = [&] { return pages; },
                            .close = [&](size_t n) { return (closed_with = n) == pages; },
                            .record_seconds = {}});
    const auto samples = recorder.record(plan_with(1, 0));
    EXPECT_EQ(closed_with, 1 + c.joins.size());
    EXPECT_EQ(stream.reads(), 2 + c.main_reads);
    ASSERT_EQ(samples.size(), size_t(c.main_reads) * kRecordFrames);
    EXPECT_EQ(samples.front(), 2);  // the first page's message stays
    EXPECT_EQ(samples.back(), 2 + c.main_reads - 1);
    EXPECT_EQ(f.log.count("a page joined the alert group - recording on to iterations: "),
              c.main_reads > 10 ? c.joins.size() : 0u);
  }
}

TEST(AlertRecorder, AJoinDuringTheReleaseRecordsOnBeforeTheGroupCloses) {
  Fixture f;
  // Main recording: reads 2 to 11. The release's first pass (reads 12, 13) is
  // loud and a page joins during it; two quiet passes end the release.
  size_t pages = 1;
  test::ScriptedStream stream(f.clock, 1, [&](long long i) {
    if (i == 13) ++pages;
    return i < 2 || i == 12 || i == 13 ? kLoud : kQuiet;
  });
  std::vector<size_t> closes;
  AlertRecorder recorder(stream, f.clock, f.token,
                         {.pages = [&] { return pages; },
                          .close =
                              [&](size_t n) {
                                closes.push_back(n);
                                return n == pages;
                              },
                          .record_seconds = {}});
  const auto samples = recorder.record(plan_with(1, 0.4));
  // Release to read 17, then 10 reads for the page that joined (18 to 27),
  // then a release of two quiet passes (28 to 31); the group closes then.
  EXPECT_EQ(stream.reads(), 32);
  EXPECT_EQ(samples.size(), size_t(30) * kRecordFrames);
  EXPECT_EQ(closes, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(f.log.count("a page joined the alert group - recording on to iterations: 20"), 1u);
}

TEST(AlertRecorder, AJoinRecordsAsLongAsTheLongestToneSetOfTheGroupAsks) {
  Fixture f;
  size_t pages = 1;
  test::ScriptedStream stream(f.clock, 1, [&](long long i) {
    if (i == 5) ++pages;
    return kLoud;
  });
  // The joining page's set asks for 2 s; the recording's own for 1 s.
  AlertRecorder recorder(stream, f.clock, f.token,
                         {.pages = [&] { return pages; },
                          .close = {},
                          .record_seconds = [&] { return pages > 1 ? 2.0 : 1.0; }});
  recorder.record(plan_with(1, 0));
  // The join at main read 3: 21 reads (2 s) after it.
  EXPECT_EQ(stream.reads(), 2 + 3 + 1 + 21);
}

TEST(AlertRecorder, StereoLeftKeepsTheFirstSampleOfEachFrame) {
  Fixture f;
  test::ScriptedStream stream(f.clock, 2, [](long long) { return kLoud; });
  AlertRecorder recorder(stream, f.clock, f.token, {});
  auto plan = plan_with(1, 0);
  plan.audio_channel = "left";
  const auto samples = recorder.record(plan);
  ASSERT_EQ(samples.size(), size_t(10) * kRecordFrames);
  EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](int16_t s) { return s == kLoud; }));
}

TEST(AlertRecorder, OnlyTheTokenHolderPlaysBackUntilAGroupWorkerClearsIt) {
  Fixture f;
  test::ScriptedStream first(f.clock, 1, [](long long) { return kLoud; });
  test::ScriptedStream second(f.clock, 1, [](long long) { return kLoud; });
  auto plan_a = plan_with(1, 0);
  plan_a.playback = true;
  plan_a.toneset_index = 0;  // index 0 holds the token like any other
  auto plan_b = plan_a;
  plan_b.toneset_index = 3;

  // The second group records while the first holds the token.
  f.token = 0;
  AlertRecorder b(second, f.clock, f.token, {});
  b.record(plan_b);
  EXPECT_EQ(second.written_frames(), 0u);
  // Its end cleared the token: now the first plays back every read.
  EXPECT_EQ(f.token.load(), kNoPlayback);
  AlertRecorder a(first, f.clock, f.token, {});
  a.record(plan_a);
  EXPECT_EQ(first.written_frames(), size_t(10) * kRecordFrames);
  EXPECT_EQ(f.token.load(), kNoPlayback);
}

TEST(AlertRecorder, RecordDelayReadsAndDiscardsPasses) {
  Fixture f;
  test::ScriptedStream stream(f.clock, 1, [](long long) { return kLoud; });
  AlertRecorder recorder(stream, f.clock, f.token, {});
  auto plan = plan_with(0, 0);
  plan.record_delay = Number(1LL);
  recorder.restart_and_delay(plan);
  // 1 s of 0.186 s passes: 6 passes.
  EXPECT_EQ(stream.reads(), 12);
  EXPECT_TRUE(f.log.has_line("1"));
}

}  // namespace
}  // namespace halvik
