/*
 * Checks the text form of alert entries and groups, and that clear_stale_alerts, reading the time
 * from a fake clock, drops entries older than 300 s, drops any group this leaves empty and logs
 * each entry it drops.
 */
#include "detect/alert_registry.h"

#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "support/fake_clock.h"

namespace halvik {
namespace {

TEST(AlertLogForm, QuotesTextsAndShowsAMissingPrealertAsZero) {
  // An empty prealert prints as a bare 0, not as quoted text.
  AlertEntry plain{"Tone1", "Engine 1", 1614870000.25, ""};
  // Text that holds a single quote is wrapped in double quotes instead.
  AlertEntry quoted{"Tone2", "O'Brien Hall", 1614870010.0, "abc123"};
  EXPECT_EQ(log_form(plain), "['Tone1', 'Engine 1', 1614870000.25, 0]");
  EXPECT_EQ(log_form(quoted), "['Tone2', \"O'Brien Hall\", 1614870010.0, 'abc123']");
  EXPECT_EQ(log_form(AlertGroup{plain, quoted}),
            "[['Tone1', 'Engine 1', 1614870000.25, 0], ['Tone2', \"O'Brien Hall\", "
            "1614870010.0, 'abc123']]");
}

TEST(ClearStaleAlerts, RemovesEntriesOlderThan300SecondsAndTheGroupsLeftEmpty) {
  test::CapturedLog log;
  test::FakeClock clock(10000);
  AlertRegistry registry;
  // Ages of 301, 300.5 and 300 s: only an age above 300 s is stale, so the entry exactly at the
  // boundary survives.
  AlertEntry old1{"Tone1", "Engine 1", 10000 - 301, ""};
  AlertEntry old2{"Tone2", "Engine 2", 10000 - 300.5, ""};
  AlertEntry young{"Tone3", "Engine 3", 10000 - 300, ""};  // exactly 300 s: stays
  registry.alert_list.push_back(std::make_shared<AlertGroup>(AlertGroup{old1}));
  registry.alert_list.push_back(std::make_shared<AlertGroup>(AlertGroup{old2, young}));

  clear_stale_alerts(registry, clock);

  ASSERT_EQ(registry.alert_list.size(), 1u);
  EXPECT_EQ(*registry.alert_list.front(), AlertGroup{young});
  EXPECT_TRUE(log.has_line("checking for stale alerts to clear out  10000.0"));
  EXPECT_TRUE(log.has_line("found a stale alert to clear out:  " + log_form(old1)));
  EXPECT_TRUE(log.has_line("found a stale alert to clear out:  " + log_form(old2)));
  EXPECT_EQ(log.count("found a stale alert"), 2u);
}

}  // namespace
}  // namespace halvik
