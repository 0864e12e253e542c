// Deliveries that outlive a server that is down and a station that is
// killed, and the channels of notify.cfg, against real servers: the station
// binary listening to an audio file.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "audio/audio_decode.h"
#include "base/base64.h"
#include "support/alert_station.h"
#include "support/http_test_server.h"
#include "support/mqtt_broker.h"
#include "support/silent_port.h"
#include "support/smtp_test_server.h"
#include "support/station_process.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;
using namespace test;
using nlohmann::json;
using std::chrono::seconds;

// Engine 1 paged one second into the file, then four seconds of voice.
void write_page(const fs::path& file) {
  // A page of Tone1: one second of silence, the 853.2 Hz and 960 Hz tones for just over a second
  // each, four seconds of voice, then five seconds of silence.
  write_wav(file, concat({silence(1), sine(853.2, 1.05), sine(960, 1.05), voice(4), silence(5)}));
}

// The outbox entry id the log names for the failed delivery of `what`.
std::string logged_entry_id(const std::string& terminal, const std::string& what) {
  // The id is captured from the parentheses after "outbox entry", and [^\n]* keeps the match
  // within one log line; `what` goes into the pattern as it stands, so any regex characters in it
  // act as pattern syntax.
  const std::regex line("delivery failed: the " + what +
                        R"([^\n]*\(outbox entry ([0-9A-Za-z.]+)\))");
  std::smatch m;
  // The first matching line wins, and no match gives an empty string, which the callers assert
  // against.
  return std::regex_search(terminal, m, line) ? m[1].str() : "";
}

// The e-mails that carried an MP3.
std::vector<json> mp3_mails(const SmtpTestServer& smtp) {
  std::vector<json> out;
  // A message is added once for each part whose filename ends in ".mp3", so one message with two
  // MP3 parts would count twice.
  for (const auto& message : smtp.messages())
    for (const auto& part : message["parts"])
      if (part.value("filename", json()).is_string() &&
          part["filename"].get<std::string>().ends_with(".mp3"))
        out.push_back(message);
  return out;
}

// The MP3 e-mail that failed as outbox entry `id` goes on its second
// attempt, once, under that id as its Message-ID; then the station stops.
void expect_mp3_mailed_once_on_retry(StationProcess& station, const SmtpTestServer& smtp,
                                     const std::string& id) {
  ASSERT_TRUE(station.wait_for_terminal("delivered on attempt 2: the MP3 e-mail", seconds(120)))
      << station.terminal();
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);
  // Every SMTP session must be finished before the messages are counted, or a late retry could go
  // uncounted.
  smtp.wait_all_closed();
  const auto mp3 = mp3_mails(smtp);
  // Exactly one MP3 mail shows that the retry did not send a duplicate.
  ASSERT_EQ(mp3.size(), 1u);
  // With an outbox id such as "42.x", the header must begin "<42.x@".
  EXPECT_TRUE(header(mp3[0], "Message-ID").starts_with("<" + id + "@"))
      << header(mp3[0], "Message-ID");
}

// `work` is the station's working directory and `files` holds the audio it listens to.
struct DeliveriesTest : ::testing::Test {
  TempDir work, files;
};

TEST_F(DeliveriesTest, AMailServerThatComesUpAMinuteLateGetsTheMp3OnceUnderTheLoggedMessageId) {
  // The port is free but nothing listens on it yet, so every attempt before the SMTP server starts
  // fails.
  const int port = free_port();
  work.write("config.cfg", station_config(port));
  work.write("tones.cfg", alert_tone_set("Tone1", "Engine 1", 853.2, 960, 3));
  write_page(files / "radio.wav");
  StationProcess station(work.path(), {"--audio-file", (files / "radio.wav").string()});
  ASSERT_TRUE(
      station.wait_for_terminal("delivery failed: the MP3 e-mail to crew@example.org", seconds(90)))
      << station.terminal();
  const std::string id = logged_entry_id(station.terminal(), "MP3 e-mail");
  ASSERT_FALSE(id.empty()) << station.terminal();
  // The station said which e-mail failed, to whom, and why.
  EXPECT_NE(station.terminal().find("max retries exceeded, failed to send email: the MP3 e-mail "
                                    "for tone set Tone1 (Engine 1) to crew@example.org"),
            std::string::npos);

  // The server starts only after the failure is logged, on the same port the station was
  // configured with.
  SmtpServerOptions options;
  options.port = port;
  SmtpTestServer smtp(options);
  expect_mp3_mailed_once_on_retry(station, smtp, id);
  // The entry was delivered, not moved to the failed folder.
  EXPECT_TRUE(fs::is_empty(work / "outbox" / "failed"));
}

TEST_F(DeliveriesTest, AStationKilledWithADeliveryPendingDeliversItOnceWhenStartedAgain) {
  const int port = free_port();
  work.write("config.cfg", station_config(port));
  work.write("tones.cfg", alert_tone_set("Tone1", "Engine 1", 853.2, 960, 3));
  write_page(files / "radio.wav");
  std::string id;
  {
    StationProcess station(work.path(), {"--audio-file", (files / "radio.wav").string()});
    ASSERT_TRUE(station.wait_for_terminal("delivery failed: the MP3 e-mail", seconds(90)))
        << station.terminal();
    id = logged_entry_id(station.terminal(), "MP3 e-mail");
    // SIGKILL leaves the station no chance to shut down, so only what is already on disk survives.
    station.signal(SIGKILL);
    station.wait_exit();
  }
  // The pending entry's JSON file outlives the killed process.
  ASSERT_TRUE(fs::exists(work / "outbox" / (id + ".json")));

  SmtpServerOptions options;
  options.port = port;
  SmtpTestServer smtp(options);
  // A second of silence pages nothing, so the only mail the restarted station can send is the old
  // pending entry.
  write_wav(files / "quiet.wav", silence(1));
  StationProcess again(work.path(), {"--audio-file", (files / "quiet.wav").string()});
  ASSERT_TRUE(again.wait_for_terminal(
      "pending deliveries from before the start will be tried again", seconds(30)))
      << again.terminal();
  expect_mp3_mailed_once_on_retry(again, smtp, id);
  // Delivery removes the entry's file from the outbox.
  EXPECT_FALSE(fs::exists(work / "outbox" / (id + ".json")));
}

TEST_F(DeliveriesTest, AWebhookGetsThePageAndTheSignedRecordingAndARefusalIsRetriedUnderOneId) {
  SmtpTestServer smtp{SmtpServerOptions{}};
  HttpTestServer receiver({.hmac_key = "Webhook-Secret-1"});
  work.write("config.cfg", station_config(smtp.port()) + "instance_id = Station 5\n");
  work.write("tones.cfg", alert_tone_set("Tone1", "Engine 1", 853.2, 960, 3));
  // The receiver is down for the first POST (the page); two broken
  // sections are refused alone.
  work.write("notify.cfg", "[hook]\ntype = webhook\nurl = " + receiver.url("/flaky/1/hook") +
                               "\nsecret = Webhook-Secret-1\n\n"
                               "[pager]\ntype = pager\n\n"
                               "[nourl]\ntype = webhook\nevents = page\n");
  write_page(files / "radio.wav");
  StationProcess station(work.path(), {"--audio-file", (files / "radio.wav").string()});
  // The "flaky" URL refuses the first POST, so the page event succeeds only on attempt 2.
  ASSERT_TRUE(station.wait_for_terminal(
      "delivered on attempt 2: the page event through webhook hook", seconds(150)))
      << station.terminal();
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);
  const std::string terminal = station.terminal();
  EXPECT_NE(terminal.find("notify.cfg: channel [pager] refused - key \"type\""), std::string::npos)
      << terminal;
  EXPECT_NE(terminal.find("notify.cfg: channel [nourl] refused - key \"url\""), std::string::npos);
  // The webhook secret must never appear in the station's output.
  EXPECT_EQ(terminal.find("Webhook-Secret-1"), std::string::npos);

  std::vector<ReceivedPost> pages, recordings;
  for (const auto& post : receiver.posts()) {
    EXPECT_EQ(post.header("X-Halvik-Signature").value_or(""), "sha256=" + post.hmac_sha256);
    (post.part("audio") ? recordings : pages).push_back(post);
  }
  // The page: refused once, then taken; both attempts under one id.
  ASSERT_EQ(pages.size(), 2u);
  const json page = json::parse(pages[0].body);
  EXPECT_EQ(page["event"], "page");
  EXPECT_EQ(page["station"], "Station 5");
  EXPECT_EQ(page["tone_set"], "Tone1");
  EXPECT_EQ(page["description"], "Engine 1");
  // The time must contain 'T', the date/time separator.
  EXPECT_TRUE(page["time"].get<std::string>().find('T') != std::string::npos);
  EXPECT_EQ(pages[1].body, pages[0].body);
  EXPECT_EQ(pages[0].header("X-Halvik-Delivery"), pages[1].header("X-Halvik-Delivery"));
  EXPECT_EQ(page["id"], *pages[0].header("X-Halvik-Delivery"));

  // The recording: its JSON and its MP3, which decodes to the message.
  ASSERT_EQ(recordings.size(), 1u);
  const json recording = json::parse(recordings[0].part("event")->bytes);
  EXPECT_EQ(recording["event"], "recording");
  // The shared epoch ties the recording to the page it followed.
  EXPECT_EQ(recording["epoch"], page["epoch"]);
  // The four seconds of voice in write_page make the recording longer than three seconds.
  EXPECT_GT(recording["duration_s"].get<double>(), 3);
  const auto* audio = recordings[0].part("audio");
  EXPECT_EQ(audio->content_type, "audio/mpeg");
  std::ofstream(files / "heard.mp3", std::ios::binary) << audio->bytes;
  // The decoded MP3 must hold more than 33075 (3 × 11025) samples.
  EXPECT_GT(decode_audio_file(files / "heard.mp3", 1).size(), 3u * 11025);
}

TEST_F(DeliveriesTest, MqttAndAppriseCarryThePageAndTheRecordingThroughABrokerRestart) {
  SmtpTestServer smtp{SmtpServerOptions{}};
  HttpTestServer receiver;
  MqttBroker broker;
  MqttSubscriber watch(broker.port(), "#");
  work.write("config.cfg", station_config(smtp.port()) + "instance_id = Station 5\n");
  work.write("tones.cfg", alert_tone_set("Tone1", "Engine 1", 853.2, 960, 6));
  work.write("notify.cfg",
             "[ha]\ntype = mqtt\nhost = 127.0.0.1\nport = " + std::to_string(broker.port()) +
                 "\nha_discovery = 1\n\n"
                 "[phones]\ntype = apprise\nevents = recording\nattach = mp3\n"
                 "urls = json://127.0.0.1:" +
                 std::to_string(receiver.port()) + "/hook/200/Token-abcd\n");
  // Three seconds of silence before the page, then seven seconds of voice, leave time to stop and
  // restart the broker while the recording is still being made.
  write_wav(files / "radio.wav",
            concat({silence(3), sine(853.2, 1.05), sine(960, 1.05), voice(7), silence(5)}));
  StationProcess station(work.path(), {"--audio-file", (files / "radio.wav").string()});

  // The station announces "online" on its status topic first, then publishes the page.
  const auto status = watch.take("halvik/Station 5/status", seconds(30));
  ASSERT_TRUE(status) << station.terminal();
  EXPECT_EQ(status->payload, "online");
  const auto page = watch.take("halvik/Station 5/page", seconds(30));
  ASSERT_TRUE(page) << station.terminal();
  EXPECT_EQ(json::parse(page->payload)["tone_set"], "Tone1");

  // The broker goes down while the station records, and comes back.
  broker.stop();
  std::this_thread::sleep_for(seconds(2));
  broker.start();
  // This subscriber connects after the restart, so it sees only what the station publishes, or the
  // broker retains, from then on.
  MqttSubscriber after(broker.port(), "#");
  const auto recording = after.take("halvik/Station 5/recording", seconds(150));
  ASSERT_TRUE(recording) << station.terminal();
  EXPECT_EQ(json::parse(recording->payload)["event"], "recording");
  // Home Assistant learns of the tone set and the station's connectivity,
  // retained, again after the broker forgot them.
  MqttSubscriber late(broker.port(), "homeassistant/#");
  // The loop polls for up to 100 × 50 ms, five seconds in all, until two messages arrive.
  for (int i = 0; i < 100 && late.messages().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::set<std::string> discovery;
  for (const auto& m : late.messages())
    if (m.retained) discovery.insert(m.topic);
  EXPECT_EQ(discovery.size(), 2u) << ::testing::PrintToString(discovery);
  // The station is stopped only after the apprise receiver has its POST.
  ASSERT_TRUE(station.wait_until([&] { return !receiver.posts().empty(); }, seconds(30)));
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);
  // The token in the apprise URL must not appear in the station's output.
  EXPECT_EQ(station.terminal().find("Token-abcd"), std::string::npos);

  const auto posts = receiver.posts();
  // The phones channel has events = recording, so the page itself is never pushed and exactly one
  // POST is expected.
  ASSERT_EQ(posts.size(), 1u);
  const json push = json::parse(posts[0].body);
  EXPECT_NE(push["title"].get<std::string>().find("Engine 1"), std::string::npos) << push;
  ASSERT_FALSE(push["attachments"].empty());
  EXPECT_TRUE(push["attachments"][0]["filename"].get<std::string>().ends_with(".mp3"));
  // A base64 string that fails to decode becomes an empty string here and fails the size check.
  EXPECT_GT(base64_decode(push["attachments"][0]["base64"].get<std::string>()).value_or("").size(),
            1000u);
}

}  // namespace
}  // namespace halvik
