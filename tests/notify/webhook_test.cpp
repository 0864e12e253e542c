#include "notify/webhook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_decode.h"
#include "base/process.h"
#include "notify/page_event.h"
#include "support/http_test_server.h"
#include "support/silent_port.h"
#include "support/smtp_test_server.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Optional;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr const char* kSecret = "s3cr3t-hook-key";

const PageEvent kPage{.id = "7d1e4c2a-page",
                      .station = "Wache Nord",
                      .tone_set = "Zug 1",
                      .description = "Zug 1 Vollalarm",
                      .epoch = 1614862989.25,
                      .receiver = ""};

class WebhookTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("HALVIK_CA_BUNDLE"); }

  // One second of a 1 kHz tone as MP3, made by the real ffmpeg.
  std::filesystem::path make_mp3(const std::string& name) {
    const auto file = dir / name;
    const ProgramEnd end =
        run_to_end(system_processes(), {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi",
                                        "-i", "sine=frequency=1000:duration=1", "-c:a",
                                        "libmp3lame", "-b:a", "32k", file.string()});
    EXPECT_EQ(end.status, 0) << end.messages;
    return file;
  }

  test::TempDir dir;
};

TEST_F(WebhookTest, PageEventIsAJsonPostSignedWhenThereIsASecret) {
  test::HttpTestServer server({.hmac_key = kSecret});
  const std::string json = page_event_json(kPage);
  for (const std::string secret : {kSecret, ""}) {
    SCOPED_TRACE(secret.empty() ? "unsigned" : "signed");
    const auto before = server.posts().size();
    const SendResult result =
        send_webhook({.url = server.url("/hook/200"), .secret = secret}, {kPage.id, json, {}});
    EXPECT_EQ(result, (SendResult{1, "HTTP 200"}));
    const auto posts = server.posts();
    ASSERT_THAT(posts, SizeIs(before + 1));
    const test::ReceivedPost& post = posts.back();
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.path, "/hook/200");
    EXPECT_THAT(post.header("Content-Type"), Optional(std::string("application/json")));
    EXPECT_THAT(post.header("X-Halvik-Delivery"), Optional(kPage.id));
    EXPECT_EQ(post.body, json);
    if (secret.empty())
      EXPECT_EQ(post.header("X-Halvik-Signature"), std::nullopt);
    else  // as the receiver computes it from the bytes it got
      EXPECT_THAT(post.header("X-Halvik-Signature"), Optional("sha256=" + post.hmac_sha256));
  }
}

TEST_F(WebhookTest, RecordingIsMultipartWithTheEventAndTheMp3) {
  test::HttpTestServer server({.hmac_key = kSecret});
  const auto mp3 = make_mp3("Zug 1_2021_03_04_14_03_09.mp3");
  const std::string json = recording_event_json(kPage, 31.5);
  const SendResult result =
      send_webhook({.url = server.url("/hook/200"), .secret = kSecret}, {"7d1e-rec", json, mp3});
  EXPECT_EQ(result, (SendResult{1, "HTTP 200"}));

  const auto posts = server.posts();
  ASSERT_THAT(posts, SizeIs(1));
  const test::ReceivedPost& post = posts[0];
  EXPECT_THAT(post.header("Content-Type"), Optional(StartsWith("multipart/form-data; boundary=")));
  EXPECT_THAT(post.header("X-Halvik-Delivery"), Optional(std::string("7d1e-rec")));
  // The signature covers the exact multipart body, audio included.
  EXPECT_THAT(post.header("X-Halvik-Signature"), Optional("sha256=" + post.hmac_sha256));
  ASSERT_THAT(post.parts, SizeIs(2));

  const auto* event = post.part("event");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->content_type, "application/json");
  EXPECT_EQ(event->bytes, json);

  const auto* audio = post.part("audio");
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->content_type, "audio/mpeg");
  EXPECT_EQ(audio->filename, "Zug 1_2021_03_04_14_03_09.mp3");
  EXPECT_EQ(audio->bytes, test::read_file(mp3));
  // What arrived is an MP3 the real ffmpeg decodes: about a second of sound.
  dir.write("received.mp3", audio->bytes);
  const auto samples = decode_audio_file(dir / "received.mp3", 1);
  EXPECT_GT(samples.size(), 10000u);
}

TEST_F(WebhookTest, AnythingButTwoHundredsIsAFailureWithAReasonAndNoSecret) {
  test::HttpTestServer server;
  const int closed_port = test::free_port();
  test::SilentPort silent;
  const auto mp3 = make_mp3("page.mp3");
  // The URL's password and the secret must show in no reason.
  auto url = [&](const std::string& path) {
    return "http://crew:urlpassw0rd@127.0.0.1:" + std::to_string(server.port()) + path;
  };
  const struct {
    const char* what;
    std::string url;
    std::filesystem::path audio;
    int ok;
    std::string reason;  // the whole reason, or its start for a failed transfer
  } cases[] = {
      {"200", url("/hook/200"), {}, 1, "HTTP 200"},
      {"202 with audio", url("/hook/202"), mp3, 1, "HTTP 202"},
      {"500", url("/hook/500"), {}, 0, "HTTP 500: hook answered 500"},
      {"500 with audio", url("/hook/500"), mp3, 0, "HTTP 500: hook answered 500"},
      {"a redirect is not followed", url("/hook/302"), {}, 0, "HTTP 302: hook answered 302"},
      {"no such route", url("/elsewhere"), {}, 0, "HTTP 404: no such route"},
      {"nobody listening",
       "http://crew:urlpassw0rd@127.0.0.1:" + std::to_string(closed_port) + "/hook/200",
       {},
       0,
       "ConnectionError: "},
      {"a server that never answers",
       "http://crew:urlpassw0rd@127.0.0.1:" + std::to_string(silent.port()) + "/hook/200",
       {},
       0,
       "TimeoutError: "},
      {"the recording is missing", url("/hook/200"), dir / "gone.mp3", 0,
       "the recording " + (dir / "gone.mp3").string() + " is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SendResult result =
        send_webhook({.url = c.url, .secret = kSecret}, {kPage.id, page_event_json(kPage), c.audio},
                     {.connect = std::chrono::seconds(5), .stall = std::chrono::milliseconds(500)});
    EXPECT_EQ(result.ok, c.ok);
    if (c.reason.back() == ' ')
      EXPECT_THAT(result.message, StartsWith(c.reason));
    else
      EXPECT_EQ(result.message, c.reason);
    EXPECT_THAT(result.message, Not(HasSubstr("urlpassw0rd")));
    EXPECT_THAT(result.message, Not(HasSubstr(kSecret)));
  }
  // The user part of the URL went as the login, as libcurl sends it.
  const auto posts = server.posts();
  ASSERT_THAT(posts, Not(IsEmpty()));
  EXPECT_THAT(posts[0].header("Authorization"), Optional(StartsWith("Basic ")));
}

TEST_F(WebhookTest, HttpsIsVerifiedAgainstTheInstallationsBundle) {
  const auto cert = test::make_certificate(dir, "receiver", "127.0.0.1", "IP:127.0.0.1");
  test::HttpTestServer server({.certificate = cert});
  const WebhookChannel channel{.url = server.url("/hook/200"), .secret = kSecret};
  const WebhookDelivery page{kPage.id, page_event_json(kPage), {}};

  unsetenv("HALVIK_CA_BUNDLE");
  const SendResult refused = send_webhook(channel, page);
  EXPECT_EQ(refused.ok, 0);
  EXPECT_THAT(refused.message, StartsWith("CertificateError: "));
  EXPECT_THAT(server.posts(), IsEmpty());

  setenv("HALVIK_CA_BUNDLE", cert.cert.c_str(), 1);
  EXPECT_EQ(send_webhook(channel, page), (SendResult{1, "HTTP 200"}));
  EXPECT_THAT(server.posts(), SizeIs(1));
}

TEST(WebhookEndpoint, OnlySchemeHostAndPortReachALogLine) {
  const struct {
    const char* url;
    const char* endpoint;
  } cases[] = {
      {"https://hooks.example.org/services/T00/B00/XXXXtoken", "https://hooks.example.org"},
      {"http://crew:pw@10.0.0.5:8123/api/webhook/abc?x=1", "http://10.0.0.5:8123"},
      {"https://[::1]:8443#frag", "https://[::1]:8443"},
      {"https://h.example.org?token=abc", "https://h.example.org"},
      {"no url", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(webhook_endpoint(c.url), c.endpoint) << c.url;
}

}  // namespace
}  // namespace halvik
