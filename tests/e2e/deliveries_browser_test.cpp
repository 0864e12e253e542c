// The Deliveries page and the station page's health banner in a real browser
// (tests/e2e/browser/deliveries_browser_test.mjs), served by the GUI server
// with the pages' operations on a station whose outbox and health this side
// sets through their own interfaces, by a fake clock, and checks after the
// operator's actions.
#include <gtest/gtest.h>

#include <memory>

#include "notify/outbox.h"
#include "station/health_monitor.h"
#include "station/station.h"
#include "support/browser_script.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "webgui/gui_operations.h"
#include "webgui/gui_server.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;
using namespace test;

std::vector<std::string> ids(const std::vector<OutboxEntry>& entries) {
  std::vector<std::string> out;
  for (const OutboxEntry& entry : entries) out.push_back(entry.id);
  return out;
}

TEST(DeliveriesInBrowser, AnOperatorRetriesAFailedDeliveryAndDropsAPendingOne) {
  if (const std::string problem = browser_problem(); !problem.empty()) GTEST_SKIP() << problem;

  TempDir dir;
  FakeClock clock;
  Station station{dir.path(), clock};
  Outbox& outbox = station.outbox;
  const OutboxEntry mail =
      outbox.add({DeliveryChannel::mail, "Tone1", "chief@example.org", "{}", {}});
  outbox.delivered(mail.id);
  const OutboxEntry webhook = outbox.add(
      {DeliveryChannel::webhook, "Tone1", "https://hooks.example.org/station", "{}", {}});
  outbox.failed_attempt(webhook.id, "HTTP 500", 24);
  clock.advance(60);
  const OutboxEntry apprise =
      outbox.add({DeliveryChannel::apprise, "Tone2", "apprise (2 URLs)", "{}", {}});
  outbox.failed_attempt(apprise.id, "apprise exit status 1", 0);
  clock.advance(60);
  const OutboxEntry upload = outbox.add({DeliveryChannel::upload,
                                         "Tone2",
                                         "<img src=x onerror=\"window.injected=1\">ftp.example.org",
                                         "{}",
                                         {}});
  outbox.failed_attempt(upload.id, "530 Login incorrect", 0);

  // The sound input lost for longer than the setting: the station page warns.
  const HealthSettings health = health_settings(*station.settings.get());
  station.health.on_input(health, clock.now(), false);
  station.health.tick(health, clock.now() + health.input_lost_seconds + 1);

  auto operations = std::make_shared<GuiOperationTable>();
  register_gui_operations(*operations, station, {});
  GuiServerOptions options;
  options.gui_dir = fs::path(HALVIK_SOURCE_DIR) / "gui";
  options.port = 0;
  options.clock = &clock;
  GuiServer server(options, operations);
  server.start();

  const BrowserRun run =
      run_browser_script("deliveries_browser_test.mjs",
                         {{"HALVIK_GUI_URL", "http://127.0.0.1:" + std::to_string(server.port())}});
  EXPECT_EQ(run.status, 0) << run.report;
  server.stop();

  EXPECT_EQ(ids(outbox.pending()), std::vector<std::string>{apprise.id}) << run.report;
  EXPECT_EQ(ids(outbox.failed()), std::vector<std::string>{upload.id}) << run.report;
  EXPECT_TRUE(fs::exists(browser_output_dir() / "deliveries-retried.png"));
}

}  // namespace
}  // namespace halvik
