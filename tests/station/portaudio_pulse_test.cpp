// The sound card path through a real PortAudio on a private PulseAudio server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "audio/audio_format.h"
#include "audio/portaudio_backend.h"
#include "audio/raw_stream_input.h"
#include "station/detection_stream.h"
#include "station/device_operations.h"
#include "station/receiver.h"
#include "station/receiver_detection.h"
#include "station/receivers_config.h"
#include "station/station.h"
#include "support/captured_log.h"
#include "support/pulse_server.h"
#include "support/silent_port.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"
#include "support/tone_sets.h"

namespace halvik {
namespace {

// The machine's clock, counting the pauses the code under test takes.
class CountingClock : public Clock {
 public:
  double now() override { return system_clock().now(); }
  void sleep(double seconds) override {
    ++sleeps;
    system_clock().sleep(seconds);
  }
  std::atomic<long> sleeps{0};
};

// Sign changes in a block: about 2 x 2048 / 11025 x f for a sine of f Hz.
int crossings(const std::vector<int16_t>& block) {
  int n = 0;
  for (size_t i = 1; i < block.size(); ++i) n += (block[i - 1] < 0) != (block[i] < 0);
  return n;
}

struct PulseFixture : ::testing::Test {
  test::TempDir dir;
  test::PulseServer pulse{dir / "pulse"};
  CountingClock clock;
  Station station{dir / "station", clock};
  test::CapturedLog log;
  std::vector<int16_t> block;

  void SetUp() override {
    std::filesystem::create_directories(station.workdir);
    pulse.start();
    test::write_wav(dir / "tone.wav", test::sine(1000, 2.0, 16000));
  }

  void open_station(const char* channel) {
    station.settings.update([&](Config& c) { c.audio_channel = channel; });
    ASSERT_EQ(select_audio_devices(station, list_portaudio_devices), AudioFailure::none);
    station.audio = std::make_unique<PortAudioBackend>(station.devices, clock);
    ASSERT_TRUE(start_audio_stream(station));
  }

  // Plays the tone into the radio while reading blocks; true once a block
  // carries it (loud, about 1000 Hz). Bounded by `max_blocks`.
  bool hears_tone(DetectionStream& stream, int max_blocks = 60) {
    auto player = std::async(std::launch::async, [&] { pulse.play(dir / "tone.wav"); });
    bool heard = false;
    for (int i = 0; i < max_blocks && !heard; ++i) {
      if (!stream.read_block(block)) continue;
      EXPECT_EQ(block.size(), 2048u);
      heard = block_level(block) > 8000 && std::abs(crossings(block) - 371) < 20;
    }
    player.get();
    return heard;
  }
};

TEST_F(PulseFixture, ThePulseDeviceIsChosenForBothDirections) {
  ASSERT_EQ(select_audio_devices(station, list_portaudio_devices), AudioFailure::none);
  const AudioDevices& d = station.devices;
  ASSERT_TRUE(d.input_device_indices.contains("pulse"));
  EXPECT_TRUE(d.input_device_indices.contains("default"));
  EXPECT_EQ(d.input_device, d.input_device_indices.at("pulse"));
  EXPECT_EQ(d.output_device, d.output_device_indices.at("pulse"));
  EXPECT_EQ(station.settings.get()->input_device_index, d.input_device);
  EXPECT_EQ(log.count("pulse selected as audio input device\n"), 1u);
  EXPECT_EQ(log.count("pulse selected as audio output device\n"), 1u);
}

TEST_F(PulseFixture, WithoutASoundServerThereIsNoInputDevice) {
  pulse.stop();
  EXPECT_EQ(select_audio_devices(station, list_portaudio_devices), AudioFailure::no_input_device);
}

TEST_F(PulseFixture, TheDetectionStreamHearsWhatThePagerPlays) {
  for (const char* channel : {"mono", "left"}) {
    SCOPED_TRACE(channel);
    open_station(channel);
    DetectionStream stream(station);
    ASSERT_TRUE(stream.read_block(block));  // reading before the page starts
    EXPECT_EQ(station.detection_stream->channels(), channel == std::string("left") ? 2 : 1);
    EXPECT_TRUE(hears_tone(stream));
    station.detection_stream.reset();
    station.audio.reset();
  }
}

TEST_F(PulseFixture, TheStationSurvivesTheSoundServerVanishingAndReturning) {
  open_station("mono");
  DetectionStream stream(station);
  ASSERT_TRUE(stream.read_block(block));

  pulse.stop();
  // The failure shows within the stall time of a read.
  int passes = 0;
  while (stream.read_block(block)) ASSERT_LT(++passes, 100);
  EXPECT_TRUE(stream.lost());
  EXPECT_EQ(log.count("Audio input lost"), 1u);

  // While the server is away every pass pauses instead of spinning.
  for (int pass = 0; pass < 15; ++pass) {
    const long sleeps = clock.sleeps;
    EXPECT_FALSE(stream.read_block(block));
    EXPECT_GT(clock.sleeps, sleeps);
  }
  EXPECT_EQ(log.count("Audio input lost"), 1u);
  EXPECT_LE(log.count("Traceback"), 2u);
  // Lost for longer than input_lost_seconds: the health condition begins.
  HealthSettings health;
  health.input_lost_seconds = 30;
  station.health.tick(health, clock.now() + 31);

  pulse.start();
  const double deadline = clock.now() + 30;
  while (!stream.read_block(block)) ASSERT_LT(clock.now(), deadline) << "no blocks after return";
  EXPECT_EQ(log.count("Audio input is back after"), 1u);
  EXPECT_TRUE(hears_tone(stream));
  // One notice when it began, one when the input came back.
  std::vector<std::pair<HealthCondition, bool>> changes;
  for (const auto& change : station.health.take_changes())
    changes.emplace_back(change.condition, change.begins);
  EXPECT_EQ(changes,
            (std::vector<std::pair<HealthCondition, bool>>{{HealthCondition::input_lost, true},
                                                           {HealthCondition::input_lost, false}}));
}

TEST_F(PulseFixture, ARecordingStreamReadsAndPlaysBackBesideTheDetectionStream) {
  open_station("mono");
  auto& backend = static_cast<PortAudioBackend&>(*station.audio);
  PortAudioStreamOptions options;
  options.input_device = station.devices.input_device;
  options.output_device = station.devices.output_device;
  options.frames_per_buffer = 1024;
  PortAudioStream recording(backend.library(), options, clock);
  DetectionStream stream(station);
  std::vector<int16_t> read(1024);
  for (int i = 0; i < 10; ++i) {
    ASSERT_NO_THROW(recording.read(read.data(), 1024));
    ASSERT_NO_THROW(recording.write(read.data(), 1024));
  }
  ASSERT_NO_THROW(recording.stop());
  ASSERT_NO_THROW(recording.start());
  ASSERT_NO_THROW(recording.read(read.data(), 1024));
  EXPECT_TRUE(stream.read_block(block));
}

TEST_F(PulseFixture, PlaybackGivenUpWhileACallHangsLeavesItsSoundAlone) {
  open_station("mono");
  auto& backend = static_cast<PortAudioBackend&>(*station.audio);
  PortAudioStreamOptions options;
  options.output_device = station.devices.output_device;
  options.frames_per_buffer = 1024;
  options.stall_timeout = 0.5;
  PortAudioStream playback(backend.library(), options, clock);
  std::vector<int16_t> first(11025, 1000);
  ASSERT_NO_THROW(playback.write(first.data(), 1024));

  // A frozen server: the write cannot finish and is given up.
  pulse.freeze();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(playback.write(first.data(), first.size()), AudioError);
  // Later writes fail at once and must not touch the sound that the call
  // still hanging plays from (the address checker of the sanitizer pass sees
  // it when that call comes back).
  std::vector<int16_t> second(4 * 11025, -1000);
  EXPECT_THROW(playback.write(second.data(), second.size()), AudioError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  pulse.thaw();
  // Give the hanging call time to come back while the test still runs.
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Receivers on a real sound card: the left and right channels of the pulse
// device each hear their own page, played at the same moment; when the sound
// server goes away both are lost while a receiver on UDP keeps hearing pages.
TEST_F(PulseFixture, ReceiversOnTheChannelsOfACardAndBesideIt) {
  using namespace std::chrono_literals;
  station.settings.update([](Config& c) { c.audio_threshold = Number(1000LL); });
  station.tones.publish(ToneTables::build({test::two_tone("Tone1", 1000, 1, 0.4, 1500, 3),
                                           test::two_tone("Tone2", 1100, 1, 0.4, 1300, 3),
                                           test::two_tone("Tone3", 900, 1, 0.4, 1700, 3)}));
  const std::vector<DeviceInfo> devices = list_portaudio_devices();
  int pulse_device = -1;
  for (size_t i = 0; i < devices.size(); ++i)
    if (devices[i].name == "pulse") pulse_device = static_cast<int>(i);
  ASSERT_GE(pulse_device, 0);
  const int udp_port = test::free_udp_port();

  auto config = [](const std::string& name, const std::string& input, const std::string& channel) {
    const std::string file = "[" + name + "]\ninput = " + input + "\nchannel = " + channel + "\n";
    test::TempDir where;
    where.write("receivers.cfg", file);
    return read_receivers_file(where.path())->receivers.at(0);
  };
  ReceiverSourceParts parts;
  parts.device = [&](int index) -> std::shared_ptr<AudioBackend> {
    return std::make_shared<PortAudioBackend>(station.devices, clock, index);
  };
  parts.raw = [](const RawStreamOrigin& origin) -> std::shared_ptr<AudioBackend> {
    return std::make_shared<RawStreamBackend>(origin);
  };
  const std::string card = std::to_string(pulse_device);
  const std::string udp = "udp:" + std::to_string(udp_port) + ":8000";
  ReceiversMade made = make_receivers(
      {config("Left", card, "left"), config("Right", card, "right"), config("Udp", udp, "mono")},
      parts, clock.now());
  ASSERT_EQ(made.receivers.size(), 3u) << ::testing::PrintToString(made.problems);
  station.receivers = std::move(made.receivers);

  std::mutex mutex;
  std::vector<std::string> heard;
  auto heard_text = [&] {
    std::lock_guard hold(mutex);
    std::string text;
    for (const auto& h : heard) text += h + ";";
    return text;
  };
  std::vector<std::unique_ptr<ReceiverDetection>> detections;
  for (const auto& r : station.receivers)
    detections.push_back(std::make_unique<ReceiverDetection>(
        station, *r, [&](const std::string& toneset, Receiver& by) {
          std::lock_guard hold(mutex);
          heard.push_back(toneset + " on " + by.name());
          // Back into detection at once: this test has no alert worker.
          station.tones.restore(toneset);
        }));
  for (const auto& d : detections) d->start();
  std::this_thread::sleep_for(1s);

  using test::concat, test::sine, test::silence;
  test::write_wav(dir / "pages.wav",
                  test::stereo(concat({sine(1000, 1.2), sine(1500, 3.3), silence(1)}),
                               concat({sine(1100, 1.2), sine(1300, 3.3), silence(1)})),
                  2);
  pulse.play(dir / "pages.wav");
  std::this_thread::sleep_for(1s);
  const std::string both = heard_text();
  EXPECT_NE(both.find("Tone1 on Left"), std::string::npos) << both;
  EXPECT_NE(both.find("Tone2 on Right"), std::string::npos) << both;
  EXPECT_EQ(both.find("Tone1 on Right"), std::string::npos) << both;
  EXPECT_EQ(both.find("Tone2 on Left"), std::string::npos) << both;

  pulse.stop();
  for (int i = 0; i < 200 && !(station.receivers[0]->lost && station.receivers[1]->lost); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(station.receivers[0]->lost);
  EXPECT_TRUE(station.receivers[1]->lost);
  // The UDP receiver still hears a page.
  test::UdpSender(udp_port).send_at_real_time(concat({silence(0.5), sine(900, 1.2, 12000, 0, 8000),
                                                      sine(1700, 3.3, 12000, 0, 8000), silence(1)}),
                                              8000);
  std::this_thread::sleep_for(1s);
  for (const auto& d : detections) d->stop();
  EXPECT_NE(heard_text().find("Tone3 on Udp"), std::string::npos) << heard_text();
  EXPECT_FALSE(station.receivers[2]->lost);
  EXPECT_GE(log.count("Audio input lost on receiver Left"), 1u);
  EXPECT_EQ(log.count("Audio input lost on receiver Udp"), 0u);
}

}  // namespace
}  // namespace halvik
