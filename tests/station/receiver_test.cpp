/*
 * Checks make_receivers, which turns receiver configs into Receivers over audio sources built by
 * the closures in ReceiverSourceParts, and ReceiverDetection, which listens for one receiver on
 * its own thread and calls back with the tone set and receiver it heard. Sources are fake cards, a
 * file backend or throwing closures, so the tests can record which sources were made, fail one of
 * them, or pull a card. The first tests check that channels share a source, that unusable inputs
 * are left out with a problem line, and that order is kept. The fixture tests check that a page is
 * heard only on its own channel and that a lost card affects only its receiver.
 */
#include "station/receiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/file_audio.h"
#include "detect/tone_loader.h"
#include "station/receiver_detection.h"
#include "station/station.h"
#include "support/captured_log.h"
#include "support/fake_audio.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"
#include "support/tone_sets.h"

namespace halvik {
namespace {

using namespace std::chrono_literals;

// Section and name are set to the same text, which problem lines quote as "[name]".
ReceiverConfig receiver(const std::string& name, ReceiverInput input,
                        const std::string& channel = "mono") {
  ReceiverConfig config;
  config.section = name;
  config.name = name;
  config.input = std::move(input);
  config.channel = channel;
  return config;
}

// The number as text is what problem lines quote as the input.
ReceiverInput device(int index) {
  ReceiverInput input;
  input.kind = ReceiverInput::Kind::device;
  input.device = index;
  input.text = std::to_string(index);
  return input;
}

// Reads one 2048-sample block of a receiver's own stream.
std::vector<int16_t> first_block(Receiver& r) {
  // Asks the receiver's backend for a one-channel stream and reads one block from it.
  auto stream = r.audio->open_input(1);
  std::vector<int16_t> block(2048);
  stream->read(block.data(), block.size());
  return block;
}

// Two receivers on the left and right of one card share one stream of it;
// a receiver on a device the system lacks is left out with its line, and
// the order of receivers.cfg is kept.
TEST(MakeReceivers, OneStreamPerSourceSplitIntoItsChannels) {
  test::FakeClock clock;
  test::FakeCard card{clock}, other{clock};
  std::vector<int> devices_made;
  ReceiverSourceParts parts;
  // Only devices 0 to 3 exist, so device 7 must be refused before any backend is made for it.
  parts.device_exists = [](int index) { return index < 4; };
  parts.device = [&](int index) -> std::shared_ptr<AudioBackend> {
    devices_made.push_back(index);
    return std::make_shared<test::FakeCardBackend>(index == 0 ? card : other);
  };
  // County and Neighbour use device 0, so devices_made must list 0 only once, then 2; Missing is
  // left out and the others keep their config order.
  const ReceiversMade made = make_receivers(
      {receiver("County", device(0), "left"), receiver("Missing", device(7)),
       receiver("Second card", device(2)), receiver("Neighbour", device(0), "right")},
      parts, 0);
  ASSERT_EQ(made.receivers.size(), 3u);
  EXPECT_EQ(made.receivers[0]->name(), "County");
  EXPECT_EQ(made.receivers[1]->name(), "Second card");
  EXPECT_EQ(made.receivers[2]->name(), "Neighbour");
  EXPECT_EQ(devices_made, (std::vector<int>{0, 2}));
  ASSERT_EQ(made.problems.size(), 1u);
  EXPECT_EQ(made.problems[0],
            "receivers.cfg [Missing]: input device 7 does not exist on this system (see "
            "--list-devices); receiver Missing does not run");

  // The fake card's left channel holds 10s, its right 20s.
  EXPECT_EQ(first_block(*made.receivers[0]), std::vector<int16_t>(2048, 10));
  // Neighbour, on the right of card, reads 20s; Second card, mono on the other card, reads 10s.
  EXPECT_EQ(first_block(*made.receivers[2]), std::vector<int16_t>(2048, 20));
  EXPECT_EQ(first_block(*made.receivers[1]), std::vector<int16_t>(2048, 10));
}

TEST(MakeReceivers, ASourceThatCannotBeMadeLeavesOutItsReceiversOnly) {
  test::FakeClock clock;
  test::FakeCard card{clock};
  ReceiverSourceParts parts;
  parts.device = [&](int) -> std::shared_ptr<AudioBackend> {
    return std::make_shared<test::FakeCardBackend>(card);
  };
  // Making the UDP source fails, so only Recorder is left out, and its problem line quotes the
  // error.
  parts.raw = [](const RawStreamOrigin&) -> std::shared_ptr<AudioBackend> {
    throw AudioError("cannot listen on 127.0.0.1:7355: Address already in use");
  };
  ReceiverInput udp;
  udp.kind = ReceiverInput::Kind::raw;
  // std::get throws if the parse gave something other than a RawStreamOrigin.
  udp.raw = std::get<RawStreamOrigin>(parse_raw_stream("udp:7355:8000"));
  udp.text = "udp:7355:8000";
  const ReceiversMade made =
      make_receivers({receiver("Recorder", udp), receiver("Card", device(1))}, parts, 0);
  ASSERT_EQ(made.receivers.size(), 1u);
  EXPECT_EQ(made.receivers[0]->name(), "Card");
  ASSERT_EQ(made.problems.size(), 1u);
  EXPECT_EQ(made.problems[0],
            "receivers.cfg [Recorder]: input udp:7355:8000 cannot be used (cannot listen on "
            "127.0.0.1:7355: Address already in use); receiver Recorder does not run");
}

// Each receiver listens on a thread of its own: a page on the left channel is
// heard by the left receiver only, under its name, and a receiver whose card
// went away is lost alone while the other goes on.
struct ReceiverDetectionFixture : ::testing::Test {
  // Built before the station so the log captures its output; the station here uses its own clock.
  test::CapturedLog log;
  test::TempDir dir;
  Station station{dir.path()};
  std::mutex mutex;
  // Callbacks come from the detection threads, so every use of heard holds the mutex.
  std::vector<std::pair<std::string, std::string>> heard;  // tone set, receiver

  void SetUp() override {
    station.settings.update([](Config& c) { c.audio_threshold = Number(1000LL); });
    // Tone1 is 1000 then 1500 Hz and Tone2 is 1100 then 1300 Hz, as the tests' sines play them.
    station.tones.publish(ToneTables::build({test::two_tone("Tone1", 1000, 1, 0.4, 1500, 3),
                                             test::two_tone("Tone2", 1100, 1, 0.4, 1300, 3)}));
  }
  std::function<void(const std::string&, Receiver&)> on_match() {
    return [this](const std::string& toneset, Receiver& r) {
      std::lock_guard hold(mutex);
      heard.emplace_back(toneset, r.name());
    };
  }
  size_t heard_count() {
    std::lock_guard hold(mutex);
    return heard.size();
  }
};

TEST_F(ReceiverDetectionFixture, EachReceiverHearsOnlyItsOwnChannel) {
  using namespace test;
  // The left channel plays Tone1's pair and the right plays Tone2's, both after half a second of
  // silence.
  const Samples left = concat({silence(0.5), sine(1000, 1.2), sine(1500, 3.3), silence(60)});
  const Samples right = concat({silence(0.5), sine(1100, 1.2), sine(1300, 3.3), silence(60)});
  auto file = std::make_shared<FileAudioBackend>(
      [stereo_samples = stereo(left, right)](int channels) {
        // Asking for anything but two channels fails, so both receivers must read the file as one
        // shared stereo source.
        if (channels != 2) throw AudioError("stereo only");
        return stereo_samples;
      },
      station.clock);
  ReceiverInput input;
  input.kind = ReceiverInput::Kind::file;
  input.file = "radio.wav";
  input.text = "file:radio.wav";
  ReceiverSourceParts parts;
  // Each call returns the same backend, so Left and Right share one source.
  parts.file = [&](const std::filesystem::path&) -> std::shared_ptr<AudioBackend> { return file; };
  ReceiverConfig only_tone1 = receiver("Left", input, "left");
  // Left accepts both tone sets, yet only Tone1 is on its channel.
  only_tone1.tone_sets = {"Tone1", "Tone2"};
  ReceiversMade made =
      make_receivers({only_tone1, receiver("Right", input, "right")}, parts, station.clock.now());
  ASSERT_EQ(made.receivers.size(), 2u);
  station.receivers = std::move(made.receivers);
  std::vector<std::unique_ptr<ReceiverDetection>> detections;
  for (const auto& r : station.receivers)
    detections.push_back(std::make_unique<ReceiverDetection>(station, *r, on_match()));
  for (const auto& d : detections) d->start();
  // Waits up to 200 × 50 ms, 10 s, for two matches, then 300 ms more so that a stray extra match
  // would show.
  for (int i = 0; i < 200 && heard_count() < 2; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);
  for (const auto& d : detections) d->stop();
  // Threads report in any order, so the list is sorted before it is compared.
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, std::string>>{{"Tone1", "Left"},
                                                                     {"Tone2", "Right"}}));
  EXPECT_TRUE(log.has_line("Tone set Tone1 heard on receiver Left")) << log.text();
  EXPECT_GT(station.receivers[0]->freq.load(), 0);
  station.receivers.clear();
}

TEST_F(ReceiverDetectionFixture, ALostCardIsTheLossOfItsReceiverAlone) {
  test::FakeClock clock;
  test::FakeCard pulled{clock}, kept{clock};
  ReceiverSourceParts parts;
  parts.device = [&](int index) -> std::shared_ptr<AudioBackend> {
    return std::make_shared<test::FakeCardBackend>(index == 0 ? pulled : kept);
  };
  ReceiversMade made = make_receivers({receiver("Usb", device(0)), receiver("Onboard", device(1))},
                                      parts, station.clock.now());
  station.receivers = std::move(made.receivers);
  // The card is gone before detection starts, so every read on Usb fails from the start.
  pulled.gone = true;
  ReceiverDetection usb(station, *station.receivers[0], on_match());
  ReceiverDetection onboard(station, *station.receivers[1], on_match());
  usb.start();
  onboard.start();
  // Waits up to 100 × 50 ms, 5 s, for Usb to be marked lost.
  for (int i = 0; i < 100 && !station.receivers[0]->lost; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);
  usb.stop();
  onboard.stop();
  EXPECT_TRUE(station.receivers[0]->lost.load());
  EXPECT_FALSE(station.receivers[1]->lost.load());
  // The loss is logged once, and only for Usb.
  EXPECT_TRUE(log.count("Audio input lost on receiver Usb") == 1u) << log.text();
  EXPECT_EQ(log.count("Audio input lost on receiver Onboard"), 0u);
  // The receivers' inputs still read the cards of this test: they go first.
  station.receivers.clear();
}

}  // namespace
}  // namespace halvik
