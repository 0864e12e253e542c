/*
 * Checks the JSON text that page_event_json, recording_event_json and health_event_json build from
 * event structs by parsing it back with nlohmann::json and comparing whole objects, so key order
 * and spacing do not matter. A recording is the page object with its event kind changed to
 * "recording" and a duration added, and a "receiver" key appears only once a receiver is set.
 */
#include "notify/page_event.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/time_zone.h"

namespace halvik {
namespace {

using nlohmann::json;

// The description holds a double quote and a slash so that escaping is exercised; the epoch has a
// fraction that the "time" string drops but "epoch" keeps.
const PageEvent kPage{.id = "0f3c9a2e-delivery",
                      .station = "Wache Nord",
                      .tone_set = "Zug 1",
                      .description = "Zug 1 \"Süd\" / Vollalarm",
                      .epoch = 1614862989.25,
                      .receiver = ""};

TEST(PageEvent, PageAndRecordingCarryTheSameFactsAsJson) {
  // Pins the local zone so the offset in the "time" string, +01:00 here, does not depend on the
  // machine running the test.
  test::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const json page = json::parse(page_event_json(kPage));
  const json expected_page = {{"event", "page"},
                              {"id", "0f3c9a2e-delivery"},
                              {"station", "Wache Nord"},
                              {"tone_set", "Zug 1"},
                              {"description", "Zug 1 \"Süd\" / Vollalarm"},
                              {"time", "2021-03-04T14:03:09+01:00"},
                              {"epoch", 1614862989.25}};
  EXPECT_EQ(page, expected_page);

  const json recording = json::parse(recording_event_json(kPage, 42.5));
  json expected_recording = expected_page;
  expected_recording["event"] = "recording";
  expected_recording["duration_s"] = 42.5;
  EXPECT_EQ(recording, expected_recording);
}

TEST(PageEvent, APageOfOneOfSeveralReceiversNamesIt) {
  PageEvent page = kPage;
  EXPECT_FALSE(json::parse(page_event_json(page)).contains("receiver"));
  page.receiver = "Kreis";
  EXPECT_EQ(json::parse(page_event_json(page))["receiver"], "Kreis");
  EXPECT_EQ(json::parse(recording_event_json(page, 3))["receiver"], "Kreis");
  HealthEvent health;
  health.station = "Wache Nord";
  health.condition = "input_lost";
  health.text = "input lost";
  EXPECT_FALSE(json::parse(health_event_json(health)).contains("receiver"));
  health.receiver = "Kreis";
  EXPECT_EQ(json::parse(health_event_json(health))["receiver"], "Kreis");
}

TEST(PageEvent, TextThatIsNotUtf8StillGivesJson) {
  PageEvent page = kPage;
  // A lone 0xFF byte is invalid UTF-8; the builder replaces it with U+FFFD, written as its three
  // UTF-8 bytes, instead of producing text the parser would reject.
  page.description = "Zug \xFF 1";
  const json parsed = json::parse(page_event_json(page));
  EXPECT_EQ(parsed["description"], "Zug \xEF\xBF\xBD 1");
}

}  // namespace
}  // namespace halvik
