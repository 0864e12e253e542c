#include "station/detection_stream.h"

#include <gtest/gtest.h>

#include <memory>

#include "station/station.h"
#include "support/captured_log.h"
#include "support/fake_audio.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

using test::FakeCard;
using test::FakeCardBackend;
using test::FakeClock;

constexpr double kBlock = 2048.0 / 11025.0;

struct DetectionStreamFixture : ::testing::Test {
  test::TempDir dir;
  FakeClock clock;
  Station station{dir.path(), clock};
  FakeCard card{clock};
  test::CapturedLog log;
  std::vector<int16_t> block;

  void SetUp() override { station.audio = std::make_unique<FakeCardBackend>(card); }
  void set_channel(const char* channel) {
    station.settings.update([&](Config& c) { c.audio_channel = channel; });
  }
};

TEST_F(DetectionStreamFixture, AChangedAudioChannelReopensSoABlockStays2048Samples) {
  ASSERT_TRUE(start_audio_stream(station));
  DetectionStream stream(station);
  ASSERT_TRUE(stream.read_block(block));
  EXPECT_EQ(block.size(), 2048u);
  EXPECT_EQ(station.detection_stream->channels(), 1);

  set_channel("right");
  ASSERT_TRUE(stream.read_block(block));
  EXPECT_EQ(station.detection_stream->channels(), 2);
  EXPECT_EQ(block, std::vector<int16_t>(2048, 20));
  set_channel("left");  // same channel count: the stream stays
  ASSERT_TRUE(stream.read_block(block));
  EXPECT_EQ(block, std::vector<int16_t>(2048, 10));
  EXPECT_EQ(card.opens, 2);
  EXPECT_EQ(log.count("reopening the audio stream"), 1u);
}

TEST_F(DetectionStreamFixture, AVanishedDeviceIsRetriedAtAModestPaceUntilBlocksFlowAgain) {
  ASSERT_TRUE(start_audio_stream(station));
  DetectionStream stream(station);
  ASSERT_TRUE(stream.read_block(block));

  card.gone = true;
  const double lost_at = clock.now();
  for (int pass = 0; pass < 300; ++pass) {
    const double before = clock.now();
    EXPECT_FALSE(stream.read_block(block));
    EXPECT_TRUE(block.empty());
    // No spinning: every pass after the failing read pauses, and never for long.
    if (pass > 0) {
      EXPECT_GT(clock.now(), before);
    }
    EXPECT_LE(clock.now() - before, kBlock + 1e-9);
  }
  EXPECT_TRUE(stream.lost());
  const double away = clock.now() - lost_at;
  EXPECT_GT(away, 300 * kBlock * 0.9);
  // One open attempt every 2 s, not one per pass.
  EXPECT_GE(card.failed_opens, static_cast<int>(away / 2.0) - 1);
  EXPECT_LE(card.failed_opens, static_cast<int>(away / 2.0) + 1);
  // Logged once: the failed read, the first failed reopen, one line for the outage.
  EXPECT_EQ(log.count("Traceback"), 2u);
  EXPECT_EQ(log.count("Unanticipated host error"), 1u);
  EXPECT_EQ(log.count("Illegal combination of I/O devices"), 1u);
  EXPECT_EQ(log.count("Audio input lost"), 1u);

  card.gone = false;
  int passes = 0;
  while (!stream.read_block(block)) {
    ASSERT_LT(++passes, 20) << "blocks do not come back";
  }
  EXPECT_EQ(block.size(), 2048u);
  EXPECT_FALSE(stream.lost());
  EXPECT_EQ(log.count("Audio input is back after"), 1u);
  ASSERT_TRUE(stream.read_block(block));

  // A second outage is reported again.
  card.gone = true;
  EXPECT_FALSE(stream.read_block(block));
  EXPECT_EQ(log.count("Audio input lost"), 2u);
}

// A sound system that takes its time to refuse a stream (a sound server that
// no longer answers, a library call that waits for its time limit).
class SlowlyRefusingBackend : public AudioBackend {
 public:
  SlowlyRefusingBackend(FakeClock& clock, double seconds) : clock_(clock), seconds_(seconds) {}
  std::unique_ptr<AudioInput> open_input(int) override {
    ++opens;
    clock_.advance(seconds_);
    throw AudioError("the audio library is busy (a call hangs)");
  }
  int opens = 0;

 private:
  FakeClock& clock_;
  double seconds_;
};

TEST_F(DetectionStreamFixture, SlowFailingReopensStillLeaveTheRetryIntervalBetweenThem) {
  auto backend = std::make_unique<SlowlyRefusingBackend>(clock, 5.0);
  SlowlyRefusingBackend& slow = *backend;
  station.audio = std::move(backend);
  DetectionStream stream(station);
  int passes = 0;
  while (clock.now() - 1614870000.25 < 100) {
    EXPECT_FALSE(stream.read_block(block));
    ++passes;
  }
  // Each attempt takes 5 s and is followed by the 2 s pause: about one attempt
  // in 7 s, and most passes return after a block's time, not after an attempt.
  EXPECT_LE(slow.opens, 100 / 7 + 1);
  EXPECT_GT(passes, 3 * slow.opens);
}

TEST_F(DetectionStreamFixture, AStreamThatCouldNotBeOpenedAtAllIsOpenedByTheFirstRead) {
  card.gone = true;
  EXPECT_FALSE(start_audio_stream(station));
  EXPECT_EQ(station.detection_stream, nullptr);
  EXPECT_EQ(log.count("Traceback"), 1u);
  card.gone = false;
  DetectionStream stream(station);
  EXPECT_TRUE(stream.read_block(block));
  EXPECT_EQ(log.count("Audio input lost"), 0u);

  Station silent(dir.path(), clock);  // no audio source at all
  EXPECT_FALSE(start_audio_stream(silent));
  DetectionStream none(silent);
  EXPECT_FALSE(none.read_block(block));
}

}  // namespace
}  // namespace halvik
