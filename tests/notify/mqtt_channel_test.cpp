#include "notify/mqtt_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "support/mqtt_broker.h"

namespace halvik {
namespace {

using namespace std::chrono_literals;
using test::MqttBroker;
using test::MqttSubscriber;
using ::testing::HasSubstr;
using ::testing::Not;

MqttSettings local(int port) {
  MqttSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  return settings;
}

// The retained message of `topic`, as a subscriber that comes later gets it.
std::optional<test::MqttMessage> retained(int port, const std::string& topic) {
  MqttSubscriber late(port, topic);
  return late.take(topic, 5s);
}

TEST(MqttChannelTest, PublishesPagesRecordingsStatusAndDiscovery) {
  MqttBroker broker;
  MqttSubscriber subscriber(broker.port(), "#");
  MqttSettings settings = local(broker.port());
  settings.topic = "home/halvik";
  settings.ha_discovery = true;
  MqttChannel channel(settings, "north/7", {{"Fire/Brigade+1", "Fire brigade"}, {"EMS", ""}});
  EXPECT_EQ(channel.page_topic(), "home/halvik/north_7/page");

  const std::string page = R"({"event":"page","tone_set":"EMS","id":"a1"})";
  const SendResult sent = channel.publish_page(page);
  EXPECT_EQ(sent.ok, 1) << sent.message;
  const auto got = subscriber.take("home/halvik/north_7/page");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, page);
  const std::string recording = R"({"event":"recording","tone_set":"EMS","duration_s":31})";
  EXPECT_EQ(channel.publish_recording(recording).ok, 1);
  ASSERT_TRUE(subscriber.take("home/halvik/north_7/recording"));
  EXPECT_EQ(subscriber.messages().back().payload, recording);

  const auto status = retained(broker.port(), "home/halvik/north_7/status");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->retained);
  EXPECT_EQ(status->payload, "online");

  const std::string station_id = mqtt_object_id("north/7");
  const std::string fire_id = station_id + "_" + mqtt_object_id("Fire/Brigade+1");
  const auto fire = retained(broker.port(), "homeassistant/event/" + fire_id + "/config");
  ASSERT_TRUE(fire);
  const auto event = nlohmann::json::parse(fire->payload);
  EXPECT_EQ(event["name"], "Fire brigade");
  EXPECT_EQ(event["unique_id"], "halvik_" + fire_id);
  EXPECT_EQ(event["state_topic"], "home/halvik/north_7/page");
  EXPECT_EQ(event["event_types"], nlohmann::json({"page"}));
  EXPECT_THAT(event["value_template"].get<std::string>(), HasSubstr("\"Fire/Brigade+1\""));
  EXPECT_EQ(event["availability_topic"], "home/halvik/north_7/status");
  const auto ems = retained(broker.port(), "homeassistant/event/" + station_id + "_EMS/config");
  ASSERT_TRUE(ems);
  EXPECT_EQ(nlohmann::json::parse(ems->payload)["name"], "EMS");

  const auto connectivity =
      retained(broker.port(), "homeassistant/binary_sensor/" + station_id + "_status/config");
  ASSERT_TRUE(connectivity);
  const auto binary = nlohmann::json::parse(connectivity->payload);
  EXPECT_EQ(binary["state_topic"], "home/halvik/north_7/status");
  EXPECT_EQ(binary["payload_on"], "online");
  EXPECT_EQ(binary["payload_off"], "offline");
  EXPECT_EQ(binary["device_class"], "connectivity");

  channel.close();
  const auto after = retained(broker.port(), "home/halvik/north_7/status");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->payload, "offline");
  EXPECT_EQ(channel.publish_page(page).ok, 0);
}

TEST(MqttChannelTest, AStationThatDiesIsOfflineByItsLastWill) {
  MqttBroker broker;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // A station process of its own that ends without a word to the broker.
  const pid_t station = fork();
  ASSERT_GE(station, 0);
  if (station == 0) {
    MqttChannel channel(local(broker.port()), "north", {});
    const char ok = channel.publish_page("{}").ok ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  EXPECT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  waitpid(station, nullptr, 0);
  EXPECT_EQ(ok, '1');
  const auto status = retained(broker.port(), "halvik/north/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->payload, "offline");
}

TEST(MqttChannelTest, ReconnectsAfterTheBrokerRestarted) {
  MqttBroker broker;
  MqttChannel channel(local(broker.port()), "north", {}, 3s);
  EXPECT_EQ(channel.publish_page("{}").ok, 1);

  broker.stop();
  const SendResult down = channel.publish_page("{}");
  EXPECT_EQ(down.ok, 0);
  EXPECT_THAT(down.message, HasSubstr("MQTT broker 127.0.0.1:" + std::to_string(broker.port())));

  broker.start();
  MqttSubscriber subscriber(broker.port(), "halvik/north/#");
  // The channel tries again after growing waits (1, 2, 4, ... s): a
  // publish in between fails, one after its next attempt is delivered.
  SendResult after;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (!after.ok && std::chrono::steady_clock::now() < deadline)
    after = channel.publish_page(R"({"id":"after"})");
  EXPECT_EQ(after.ok, 1) << after.message;
  // The page that was not acknowledged while the broker went down may come
  // first: the library sends it again after the reconnect.
  std::optional<test::MqttMessage> got;
  while ((got = subscriber.take("halvik/north/page")) && got->payload != R"({"id":"after"})") {
  }
  EXPECT_TRUE(got);
  // Said again at the new connection: the restarted broker had forgotten it.
  const auto status = retained(broker.port(), "halvik/north/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->payload, "online");
}

TEST(MqttChannelTest, LoginIsCheckedAndThePasswordNeverShown) {
  test::MqttBrokerOptions options;
  options.user = "station";
  options.password = "mqtt-Secret 1";
  MqttBroker broker(options);
  struct Case {
    std::string password;
    int ok;
  };
  for (const Case& c : {Case{"mqtt-Secret 1", 1}, Case{"Wrong-Secret-9", 0}}) {
    MqttSettings settings = local(broker.port());
    settings.user = "station";
    settings.password = c.password;
    MqttChannel channel(settings, "north", {}, 3s);
    const SendResult result = channel.publish_page("{}");
    EXPECT_EQ(result.ok, c.ok) << c.password << ": " << result.message;
    if (!c.ok) {
      EXPECT_THAT(result.message, HasSubstr("not authorised"));
    }
    EXPECT_THAT(result.message, Not(HasSubstr(c.password)));
  }
}

TEST(MqttChannelTest, TlsVerifiesTheBroker) {
  test::TempDir dir;
  const auto certificate =
      test::make_certificate(dir, "broker", "localhost", "DNS:localhost,IP:127.0.0.1");
  test::MqttBrokerOptions options;
  options.certificate = certificate;
  MqttBroker broker(options);
  MqttSettings settings = local(broker.port());
  settings.tls = true;
  {
    MqttChannel untrusted(settings, "north", {}, 3s);
    const SendResult refused = untrusted.publish_page("{}");
    EXPECT_EQ(refused.ok, 0);
    EXPECT_THAT(refused.message, HasSubstr("certificate verify failed"));
  }
  setenv("HALVIK_CA_BUNDLE", certificate.cert.c_str(), 1);
  MqttChannel trusted(settings, "north", {}, 5s);
  const SendResult sent = trusted.publish_page("{}");
  EXPECT_EQ(sent.ok, 1) << sent.message;

  // A trusted certificate of another name is still refused.
  const auto other = test::make_certificate(dir, "other", "elsewhere", "DNS:elsewhere.example");
  test::MqttBrokerOptions elsewhere_options;
  elsewhere_options.certificate = other;
  MqttBroker elsewhere(elsewhere_options);
  setenv("HALVIK_CA_BUNDLE", other.cert.c_str(), 1);
  settings.port = elsewhere.port();
  MqttChannel misnamed(settings, "north", {}, 3s);
  const SendResult wrong_name = misnamed.publish_page("{}");
  unsetenv("HALVIK_CA_BUNDLE");
  EXPECT_EQ(wrong_name.ok, 0);
  EXPECT_THAT(wrong_name.message, HasSubstr("TLS"));
}

}  // namespace
}  // namespace halvik
