/*
 * Checks kelo_updatetones and updatetones against a KeloTestServer: the pager groups it returns
 * are written into tones.cfg, its polling seconds become update_interval in config.cfg, and the
 * station then reloads its tones. The KeloTones fixture points the station at the server, gives it
 * a key and an interval of 60, and writes an old tones.cfg and config.cfg, so each test can tell
 * whether a file was rewritten or left as it was. TearDown checks that the key never reaches the
 * log. ab_group and long_group build the group records, and the tests vary the server's answer to
 * cover failures, partial writes, overlapping updates and a missing key.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "notify/kelo_client.h"
#include "notify/kelo_queries.h"
#include "station/station.h"
#include "station/tone_reload.h"
#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/kelo_test_server.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Holds every field the tone writer reads; id gives both _id and subscriberId "sub-" + id, name
// becomes the section's description, and atone its A tone.
json ab_group(const std::string& id, const std::string& name, json atone) {
  return {{"_id", id},
          {"subscriberId", "sub-" + id},
          {"name", name},
          {"type", "ab tone"},
          {"tone_tolerance", 0.02},
          {"gaplength", 0},
          {"ignore_after", 300},
          {"record_delay", 1.5},
          {"record_seconds", 30},
          {"release_time", 2.0},
          {"playback_during_record", true},
          {"post_email_command", ""},
          {"alert_command", nullptr},
          {"atone", atone},
          {"btone", 1500},
          {"atonelength", 1.0},
          {"btonelength", 3},
          {"longtone", nullptr},
          {"longtonelength", nullptr},
          {"createDate", "2021-03-04T15:00:00Z"}};
}

// Turns an ab group into a long tone group; longtonelength is given as the text "6", which must be
// written as a plain 6.
json long_group(const std::string& id, const std::string& name) {
  json g = ab_group(id, name, 0);
  g["type"] = "long tone";
  g["longtone"] = 800;
  g["longtonelength"] = "6";
  g["playback_during_record"] = false;
  return g;
}

// Sections are named Tone1, Tone2 for ab groups and Longtone1 for long ones, each kind counted on
// its own in server order; true and false are written as True and False, null as None, an empty
// text as nothing after "= ", and quotes and backslashes in names as they are.
const char* const kExpectedTones = R"([Tone1]
atone = 1000
atonelength = 1.0
btone = 1500
btonelength = 3
gaplength = 0
description = Engine "1" C:\one
kelo_tone_id = g1
kelo_subscriber_id = sub-g1
tone_tolerance = 0.02
release_time = 2.0
record_seconds = 30
playback_during_record = True
ignore_after = 300
record_delay = 1.5
post_email_command = 
alert_command = None

[Longtone1]
longtone = 800
longtonelength = 6
description = County
kelo_tone_id = g2
kelo_subscriber_id = sub-g2
tone_tolerance = 0.02
release_time = 2.0
record_seconds = 30
playback_during_record = False
ignore_after = 300
record_delay = 1.5
post_email_command = 
alert_command = None

[Tone2]
atone = 1200.5
atonelength = 1.0
btone = 1500
btonelength = 3
gaplength = 0
description = Rescue
kelo_tone_id = g3
kelo_subscriber_id = sub-g3
tone_tolerance = 0.02
release_time = 2.0
record_seconds = 30
playback_during_record = True
ignore_after = 300
record_delay = 1.5
post_email_command = 
alert_command = None

)";

// Tests that expect no rewrite compare the file against this, byte for byte.
const char* const kOldTones = R"(# kept by hand
[Tone1]
Description = Old Engine
Atone = 900
Btone = 1100
)";

const char* const kConfig = "[Section1]\nupdate_interval = 60\n";

class KeloTones : public ::testing::Test {
 protected:
  // Polling seconds of 3600 give an interval of 60, the same as the one set here, so tests that do
  // not change it should leave config.cfg alone.
  void SetUp() override {
    station.kelo_endpoint = server.use();
    station.settings.update([](Config& c) {
      c.kelo_api_key = "StationKey-1234";
      c.update_interval = Number(60LL);
    });
    server.set_polling_seconds(3600);
    dir.write("tones.cfg", kOldTones);
    dir.write("config.cfg", kConfig);
  }
  // The key must not be logged, not even in error traces.
  void TearDown() override { EXPECT_EQ(log.count("StationKey-1234"), 0u); }
  std::vector<std::string> tone_set_names() {
    std::vector<std::string> out;
    for (const auto& s : station.tones.current()->sets()) out.push_back(s.name);
    return out;
  }
  // True once the station has logged that it reloaded its local tone info.
  bool reloaded() const { return log.count("Successfully retrieved local tone info at ") > 0; }

  // Members are built in this order, so the log captures the station's output and dir and clock
  // exist before the station takes them.
  test::CapturedLog log;
  test::TempDir dir;
  test::FakeClock clock;
  Station station{dir.path(), clock};
  test::KeloTestServer server;
};

TEST_F(KeloTones, PagerGroupsBecomeToneAndLongtoneSectionsInOrder) {
  server.set_groups(json::array({ab_group("g1", "Engine \"1\" C:\\one", 1000),
                                 long_group("g2", "County"), ab_group("g3", "Rescue", 1200.5)}));
  kelo_updatetones(station);

  EXPECT_EQ(dir.read("tones.cfg"), kExpectedTones);
  EXPECT_TRUE(log.has_line("succesfully updated tone info from Kelo")) << log.text();
  // readtones put them in force.
  EXPECT_THAT(tone_set_names(), ::testing::ElementsAre("Tone1", "Longtone1", "Tone2"));
  // One request per update, asking for both fields and carrying the key as "HVKApiKey" followed by
  // the key.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["query"], kelo_tones_document());
  EXPECT_EQ(requests[0]["operation"], "query");
  EXPECT_EQ(requests[0]["fields"], json({"getMutualPagerGroupsList", "getHVKSetting"}));
  EXPECT_EQ(requests[0]["authorization"], "HVKApiKey StationKey-1234");
  EXPECT_EQ(requests[0]["errors"], json::array());
}

// An empty list still counts as success and reloads, but tones.cfg keeps its old Tone1.
TEST_F(KeloTones, AnEmptyGroupListLeavesTonesCfgAsItWas) {
  server.set_groups(json::array());
  kelo_updatetones(station);
  EXPECT_EQ(dir.read("tones.cfg"), kOldTones);
  EXPECT_TRUE(log.has_line("succesfully updated tone info from Kelo"));
  EXPECT_TRUE(reloaded());
  EXPECT_THAT(tone_set_names(), ::testing::ElementsAre("Tone1"));
}

TEST_F(KeloTones, PollingSecondsBecomeTheUpdateIntervalSavedOnlyWhenChanged) {
  server.set_groups(json::array());
  server.set_polling_seconds(600);
  kelo_updatetones(station);
  // 600 s divided by 60 gives 10.0, written as 10.0.
  EXPECT_EQ(station.settings.get()->update_interval, Number(10.0));
  EXPECT_THAT(dir.read("config.cfg"), HasSubstr("update_interval = 10.0\n"));

  // The interval is already 10.0, so the reset file must not be rewritten.
  dir.write("config.cfg", kConfig);
  kelo_updatetones(station);
  EXPECT_EQ(dir.read("config.cfg"), kConfig);  // the same value saves nothing

  // The text "900" is read as 900 s, giving 15.0.
  server.set_polling_seconds("900");  // a text holding the number
  kelo_updatetones(station);
  EXPECT_EQ(station.settings.get()->update_interval, Number(15.0));
  EXPECT_THAT(dir.read("config.cfg"), HasSubstr("update_interval = 15.0\n"));
}

// An interval of 0 is refused, so the setting and its file stay at 60 while the tones are still
// written.
TEST_F(KeloTones, AnIntervalOfZeroIsRefusedAndTheTonesStillUpdate) {
  server.set_groups(json::array({ab_group("g1", "Engine", 1000)}));
  server.set_polling_seconds(0);
  kelo_updatetones(station);
  EXPECT_EQ(station.settings.get()->update_interval, Number(60LL));
  EXPECT_EQ(dir.read("config.cfg"), kConfig);
  EXPECT_TRUE(log.has_line("Kelo polling interval 0 refused; update_interval stays 60"));
  EXPECT_THAT(dir.read("tones.cfg"), HasSubstr("[Tone1]\natone = 1000\n"));
}

// The log must show the failed query with its document, then the error with its trace, then the
// reload, in that order; tones.cfg is unchanged.
TEST_F(KeloTones, StatusFiveHundredLogsTheDocumentAndStillReloads) {
  server.answer({"status500"});
  kelo_updatetones(station);
  std::string text = log.text();
  size_t failed =
      text.find("Query failed to run by returning code of 500. " + kelo_tones_document() + "\n");
  size_t error = text.find("error while updating tone info from Kelo\n0\nTraceback");
  ASSERT_NE(failed, std::string::npos) << text;
  ASSERT_NE(error, std::string::npos) << text;
  EXPECT_LT(failed, error);
  EXPECT_LT(error, text.find("Successfully retrieved local tone info at "));
  EXPECT_EQ(dir.read("tones.cfg"), kOldTones);
}

TEST_F(KeloTones, OtherFailedRepliesLeaveTonesCfgAndStillReload) {
  struct Case {
    const char* answer;
    std::string logged;
  };
  const Case cases[] = {
      {"graphql_error", "error while updating tone info from Kelo\n{\"data\":null,\"errors\":"},
      {"invalid_json", "error while updating tone info from Kelo\nTraceback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    log.clear();
    server.answer({c.answer});
    kelo_updatetones(station);
    EXPECT_THAT(log.text(), HasSubstr(c.logged));
    EXPECT_TRUE(reloaded());
    EXPECT_EQ(dir.read("tones.cfg"), kOldTones);
  }
}

// The bad group comes second: Good is already written as Tone1, and nothing after it, so g3 never
// appears; success is not logged, yet the station reloads with Tone1 described as Good.
TEST_F(KeloTones, AGroupThatCannotBeWrittenEndsTheUpdateAfterTheGroupsBeforeIt) {
  struct Case {
    const char* name;
    std::function<void(json&)> spoil;
  };
  const Case cases[] = {
      {"no type", [](json& g) { g.erase("type"); }},
      {"no alert_command", [](json& g) { g.erase("alert_command"); }},
      {"a lone percent sign", [](json& g) { g["name"] = "100 % sure"; }},
      {"a list value",
       [](json& g) {
         g["atone"] = json::array({1, 2});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // Each case starts again from the old file, since the case before it left a partly written
    // one.
    dir.write("tones.cfg", kOldTones);
    json bad = ab_group("g2", "Bad", 1100);
    c.spoil(bad);
    server.set_groups(
        json::array({ab_group("g1", "Good", 1000), bad, ab_group("g3", "Never", 1200)}));
    kelo_updatetones(station);

    std::string tones = dir.read("tones.cfg");
    EXPECT_THAT(tones, HasSubstr("[Tone1]\natone = 1000\n"));
    EXPECT_THAT(tones, ::testing::Not(HasSubstr("Tone2")));
    EXPECT_THAT(log.text(), HasSubstr("error while updating tone info from Kelo\n{\"data\":"));
    EXPECT_FALSE(log.has_line("succesfully updated tone info from Kelo"));
    EXPECT_THAT(tone_set_names(), ::testing::ElementsAre("Tone1"));
    EXPECT_EQ(station.tones.current()->set(0).description, "Good");
  }
}

// Two slow answers; the second request must start after the first has finished, so overlapping
// updates run one at a time.
TEST_F(KeloTones, OverlappingUpdatesRunOneAfterTheOther) {
  server.set_groups(json::array({ab_group("g1", "Engine", 1000)}));
  server.answer({"slow", "slow"});
  std::thread other([&] { kelo_updatetones(station); });
  kelo_updatetones(station);
  other.join();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_GT(requests[1]["started"].get<double>(), requests[0]["finished"].get<double>());
  EXPECT_THAT(dir.read("tones.cfg"), HasSubstr("[Tone1]\natone = 1000\n"));
}

// Without a key only the local tones are reloaded and the server is not asked; once the key is
// back, one request loads Engine.
TEST_F(KeloTones, UpdatetonesAsksKeloOnlyWithAStationKey) {
  server.set_groups(json::array({ab_group("g1", "Engine", 1000)}));
  station.settings.update([](Config& c) { c.kelo_api_key = ""; });
  updatetones(station);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(dir.read("tones.cfg"), kOldTones);
  EXPECT_TRUE(reloaded());

  station.settings.update([](Config& c) { c.kelo_api_key = "StationKey-1234"; });
  updatetones(station);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(station.tones.current()->set(0).description, "Engine");
}

}  // namespace
}  // namespace halvik
