#include <gtest/gtest.h>

#include <string>

#include "notify/mqtt_channel.h"

namespace halvik {
namespace {

TEST(MqttNamesTest, TopicLevelsHoldNothingMqttReserves) {
  struct Case {
    std::string name, level;
  };
  for (const Case& c : {
           Case{"Station North", "Station North"},
           Case{"north/7", "north_7"},
           Case{"a+b#c", "a_b_c"},
           Case{std::string("nul\0byte", 8), "nul_byte"},
           Case{"tab\there", "tab_here"},
           Case{"Wache Süd", "Wache Süd"},  // UTF-8 stays
           Case{"Wache S\xfc"
                "d",
                "Wache S_d"},  // Latin-1 is not UTF-8
           Case{"cut \xe2\x82", "cut __"},
           Case{"", "_"},
       })
    EXPECT_EQ(mqtt_topic_level(c.name), c.level) << c.name;
}

TEST(MqttNamesTest, ObjectIdsAreStableAndKeepNamesApart) {
  EXPECT_EQ(mqtt_object_id("Fire_Brigade-1"), "Fire_Brigade-1");
  const std::string slash = mqtt_object_id("Fire/1"), plus = mqtt_object_id("Fire+1");
  EXPECT_EQ(slash.substr(0, 7), "Fire_1_");
  EXPECT_EQ(slash.size(), 15u);
  EXPECT_NE(slash, plus);
  EXPECT_NE(slash, mqtt_object_id("Fire_1"));
  EXPECT_EQ(slash, mqtt_object_id("Fire/1"));
  // The same on every machine and every start: unique ids must not change.
  EXPECT_EQ(mqtt_object_id(""), "_811c9dc5");
}

TEST(MqttNamesTest, SettingsProblemsNameTheKey) {
  struct Case {
    std::string host;
    int port;
    std::string topic, problem, password = "";
  };
  for (const Case& c : {
           Case{"broker", 1883, "halvik", ""},
           Case{"broker", 8883, "home/halvik", ""},
           Case{"", 1883, "halvik", "host: missing"},
           Case{"broker", 0, "halvik", "port: not a port number"},
           Case{"broker", 65536, "halvik", "port: not a port number"},
           Case{"broker", 1883, "", "topic: empty"},
           Case{"broker", 1883, "halvik", "password: given without a user", "secret"},
           Case{"broker", 1883, "halvik/#",
                "topic: holds \"+\", \"#\" or a NUL, which MQTT reserves"},
           Case{"broker", 1883, "$SYS/x",
                "topic: starts with \"$\", which brokers keep for themselves"},
           Case{"broker", 1883, "h\xe4lvik",
                "topic: holds control characters or bytes that are not UTF-8"},
       }) {
    MqttSettings settings;
    settings.host = c.host;
    settings.port = c.port;
    settings.topic = c.topic;
    settings.password = c.password;
    EXPECT_EQ(mqtt_settings_problem(settings), c.problem) << c.topic;
  }
}

}  // namespace
}  // namespace halvik
