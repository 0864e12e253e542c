#include "audio/record.h"

#include <gtest/gtest.h>

#include <numeric>

namespace halvik {
namespace {

// Hands out consecutive sample values 0, 1, 2, ... and counts the reads.
class CountingInput : public AudioInput {
 public:
  explicit CountingInput(int channels) : channels_(channels) {}
  int channels() const override { return channels_; }
  void read(int16_t* out, size_t frames) override {
    ++reads;
    EXPECT_EQ(frames, 2048u);
    for (size_t i = 0; i < frames * channels_; ++i) out[i] = static_cast<int16_t>(next_++);
  }
  int reads = 0;

 private:
  int channels_;
  int next_ = 0;
};

TEST(Record, OneBlockIsAlways2048SamplesOfTheChosenChannel) {
  struct Case {
    int channels;
    const char* channel;
    int first, step;
  };
  for (const Case& c : {Case{2, "left", 0, 2}, Case{2, "right", 1, 2}, Case{1, "mono", 0, 1},
                        Case{1, "anything", 0, 1}}) {
    SCOPED_TRACE(c.channel);
    CountingInput input(c.channels);
    std::vector<int16_t> block = record(input, 0.2, c.channel);
    EXPECT_EQ(input.reads, 1);
    ASSERT_EQ(block.size(), 2048u);
    for (size_t i = 0; i < block.size(); ++i) ASSERT_EQ(block[i], c.first + c.step * int(i)) << i;
  }
}

TEST(Record, ReadsTheWholeBlocksThatFitTheDuration) {
  struct Case {
    double seconds;
    int reads;
  };
  // int(11025 / 2048 x seconds): below 0.1858 s nothing is read.
  for (const Case& c : {Case{0.0, 0}, Case{0.18, 0}, Case{0.2, 1}, Case{0.38, 2}, Case{1.0, 5}}) {
    CountingInput input(1);
    std::vector<int16_t> data = record(input, c.seconds, "mono");
    EXPECT_EQ(input.reads, c.reads) << c.seconds;
    std::vector<int16_t> expected(2048 * c.reads);
    std::iota(expected.begin(), expected.end(), int16_t{0});
    EXPECT_EQ(data, expected) << c.seconds;
  }
}

TEST(Record, ChannelSelectionOfAnOddCountKeepsTheLastLeftSample) {
  const std::vector<int16_t> samples = {1, 2, 3, 4, 5};
  EXPECT_EQ(select_channel(samples, "left"), (std::vector<int16_t>{1, 3, 5}));
  EXPECT_EQ(select_channel(samples, "right"), (std::vector<int16_t>{2, 4}));
  EXPECT_EQ(select_channel(samples, "mono"), samples);
  EXPECT_EQ(channels_for("left"), 2);
  EXPECT_EQ(channels_for("right"), 2);
  EXPECT_EQ(channels_for("mono"), 1);
  EXPECT_EQ(channels_for("Left"), 1);
}

}  // namespace
}  // namespace halvik
