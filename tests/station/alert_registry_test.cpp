/*
 * Tests how AlertRegistry groups pages into alerts, and the helpers around it. register_page adds
 * a page to an open group of the same receiver when its time is more than 0 and less than 20
 * seconds from an entry there; otherwise it starts a new group. begin_dispatch and a complete
 * close_after_recording close a group to further pages. clear_stale_alerts drops entries more than
 * 300 seconds old by the clock, and the groups left empty. log_form renders entries and groups as
 * the bracketed text used in log lines.
 */
#include "station/alert_registry.h"

#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "support/fake_clock.h"

namespace halvik {
namespace {

TEST(AlertLogForm, QuotesTextsAndShowsAMissingPrealertAsZero) {
  // The fields are tone name, description, alert time, prealert and receiver, as the log form and
  // later tests show.
  AlertEntry plain{"Tone1", "Engine 1", 1614870000.25, "", ""};
  AlertEntry quoted{"Tone2", "O'Brien Hall", 1614870010.0, "abc123", ""};
  // An empty prealert prints as 0; a text holding a single quote is wrapped in double quotes.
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
  // With the clock at 10000, old1 is 301 s old and old2 300.5 s; both are removed, and old1's
  // group goes with them because it is left empty.
  AlertEntry old1{"Tone1", "Engine 1", 10000 - 301, "", ""};
  AlertEntry old2{"Tone2", "Engine 2", 10000 - 300.5, "", ""};
  AlertEntry young{"Tone3", "Engine 3", 10000 - 300, "", ""};  // exactly 300 s: stays
  registry.add_group({old1});
  registry.add_group({old2, young});

  clear_stale_alerts(registry, clock);

  ASSERT_EQ(registry.groups(), std::vector<AlertGroup>{{young}});
  // The log line has two spaces before the clock time, which prints with ".0".
  EXPECT_TRUE(log.has_line("checking for stale alerts to clear out  10000.0"));
  EXPECT_TRUE(log.has_line("found a stale alert to clear out:  " + log_form(old1)));
  EXPECT_TRUE(log.has_line("found a stale alert to clear out:  " + log_form(old2)));
  EXPECT_EQ(log.count("found a stale alert"), 2u);
}

// Description is the name plus " page"; prealert and receiver stay empty.
AlertEntry page(const std::string& name, double t) {
  return {name, name + " page", t, "", ""};
}

// Registers pages at the given times in order; the group sizes that result.
std::vector<size_t> group_sizes(AlertRegistry& registry) {
  // One size per group, in the registry's group order.
  std::vector<size_t> sizes;
  for (const auto& g : registry.groups()) sizes.push_back(g.size());
  return sizes;
}

struct JoinCase {
  const char* name;
  std::vector<double> times;
  std::vector<size_t> sizes;
};

class RegistrationTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(RegistrationTest, PagesCloserThan20SecondsToAnyEntryJoinItsGroup) {
  test::CapturedLog log;
  AlertRegistry registry;
  int n = 0;
  // Each page gets its own name T0, T1, …, and its time serves both as page time and as
  // registration time.
  for (double t : GetParam().times) registry.register_page(page("T" + std::to_string(n++), t), t);
  EXPECT_EQ(group_sizes(registry), GetParam().sizes);
}

// Traced: 19.9 s joins and 20 s does not; 1030 joins via 1015 although it is 30 s from 1000; equal
// times stay apart; an earlier page (980.5) joins a later group.
INSTANTIATE_TEST_SUITE_P(Times, RegistrationTest,
                         ::testing::Values(JoinCase{"just_inside", {1000, 1019.9}, {2}},
                                           JoinCase{"exactly_20_apart", {1000, 1020}, {1, 1}},
                                           JoinCase{"chain_of_three", {1000, 1015, 1030}, {3}},
                                           JoinCase{
                                               "equal_times_do_not_join", {1000, 1000}, {1, 1}},
                                           JoinCase{"before_the_first", {1000, 980.5}, {2}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Registration, LogsTheJoinOrTheNewGroupAndTheRegistry) {
  test::CapturedLog log;
  AlertRegistry registry;
  // The page time is 1000 but the registration time is 1000.5, and only the latter appears in
  // "starting new alert at".
  const auto first = registry.register_page(page("A", 1000), 1000.5);
  EXPECT_FALSE(first.joined);
  EXPECT_EQ(registry.page_count(first.group), 1u);
  EXPECT_TRUE(log.has_line("starting new alert at 1000.5"));
  // After each registration the whole registry is logged as a list of groups.
  EXPECT_TRUE(log.has_line("[[['A', 'A page', 1000.0, 0]]]"));
  log.clear();
  const auto second = registry.register_page(page("B", 1005), 1005);
  EXPECT_TRUE(second.joined);
  EXPECT_EQ(second.group, first.group);
  EXPECT_TRUE(
      log.has_line("found a new tone to add to an existing alert thread - killing this one"));
  EXPECT_TRUE(log.has_line("[[['A', 'A page', 1000.0, 0], ['B', 'B page', 1005.0, 0]]]"));
  EXPECT_EQ(registry.page_count(first.group), 2u);
}

TEST(Registration, TwoMatchesOfOneBlockMakeOneGroup) {
  test::CapturedLog log;
  AlertRegistry registry;
  // Two workers of the same block take their alert times a moment apart.
  registry.register_page(page("A", 1000.0001), 1000.0001);
  const auto second = registry.register_page(page("B", 1000.0002), 1000.0002);
  EXPECT_TRUE(second.joined);
  EXPECT_EQ(group_sizes(registry), std::vector<size_t>{2});
}

// Each receiver's group records from that receiver: pages heard on two
// receivers at once never share one recording.
TEST(Registration, PagesOfDifferentReceiversNeverShareAGroup) {
  test::CapturedLog log;
  AlertRegistry registry;
  // right at 1002 is within 20 s of left but has another receiver, so it starts its own group, and
  // later_left still finds left's group.
  AlertEntry left = page("A", 1000), right = page("B", 1002), later_left = page("C", 1005);
  left.receiver = later_left.receiver = "County";
  right.receiver = "Mutual aid";
  const auto first = registry.register_page(left, 1000);
  EXPECT_FALSE(registry.register_page(right, 1002).joined);
  const auto third = registry.register_page(later_left, 1005);
  EXPECT_TRUE(third.joined);
  EXPECT_EQ(third.group, first.group);
  EXPECT_EQ(group_sizes(registry), (std::vector<size_t>{2, 1}));
}

TEST(Registration, AGroupBeingDispatchedTakesNoMorePages) {
  test::CapturedLog log;
  AlertRegistry registry;
  const auto first = registry.register_page(page("A", 1000), 1000);
  // begin_dispatch hands back the group's entries; from then on the group accepts no pages.
  const AlertGroup dispatched = registry.begin_dispatch(first.group);
  EXPECT_EQ(dispatched, AlertGroup{page("A", 1000)});

  const auto late = registry.register_page(page("B", 1010), 1010);
  EXPECT_FALSE(late.joined);
  EXPECT_NE(late.group, first.group);
  // The late page changed nothing in the dispatched group.
  EXPECT_EQ(registry.entries(first.group), dispatched);
  EXPECT_EQ(log.count("is already being dispatched"), 1u);
  EXPECT_TRUE(log.has_line("starting new alert at 1010.0"));

  // A third page still joins the open group of the second.
  EXPECT_TRUE(registry.register_page(page("C", 1015), 1015).joined);
  EXPECT_EQ(registry.entries(late.group).size(), 2u);
}

// A page after the group's recording would get a recording without its
// message: it starts a group of its own.
TEST(Registration, AGroupClosesAtTheEndOfItsRecordingUnlessAPageJoinedMeanwhile) {
  test::CapturedLog log;
  AlertRegistry registry;
  const auto first = registry.register_page(page("A", 1000), 1000);
  EXPECT_TRUE(registry.register_page(page("B", 1005), 1005).joined);
  // The recording covered only A: B's message is still to be recorded.
  EXPECT_FALSE(registry.close_after_recording(first.group, 1));
  EXPECT_TRUE(registry.register_page(page("C", 1008), 1008).joined);
  EXPECT_TRUE(registry.close_after_recording(first.group, 3));

  // D is within 20 s of every entry, but the group has closed, so D starts a new group and the log
  // says why.
  const auto late = registry.register_page(page("D", 1012), 1012);
  EXPECT_FALSE(late.joined);
  EXPECT_EQ(registry.page_count(first.group), 3u);
  EXPECT_EQ(log.count("an alert group within 20.0 seconds has finished its recording - D page "
                      "gets an alert of its own"),
            1u);
}

TEST(Registration, RemovalReportsAGroupAlreadyGone) {
  test::CapturedLog log;
  test::FakeClock clock(1000);
  AlertRegistry registry;
  const auto group = registry.register_page(page("A", 1000), 1000).group;
  // 1301 − 1000 = 301 s, more than 300, so the only entry and its group are cleared.
  clock.set(1301);
  clear_stale_alerts(registry, clock);
  EXPECT_TRUE(registry.empty());
  // Removing a group that is already gone returns false, and asking for its entries gives an empty
  // result.
  EXPECT_FALSE(registry.remove(group));
  EXPECT_TRUE(registry.entries(group).empty());
}

}  // namespace
}  // namespace halvik
