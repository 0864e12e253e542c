// The station tells when it can no longer hear as it should: the station
// binary listening to recordings made for each condition.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/alert_station.h"
#include "support/http_test_server.h"
#include "support/smtp_test_server.h"
#include "support/station_process.h"
#include "support/temp_dir.h"
#include "support/tone_audio.h"
#include "webgui/port_probe.h"

namespace halvik {
namespace {

using namespace test;
using nlohmann::json;
using std::chrono::seconds;

// Counts overlapping matches, because each search resumes one character after the last match. For
// example, "aa" occurs twice in "aaa". An empty `part` matches at every position, giving
// text.size() + 1.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// At stuck_audio_minutes = 0.1 the limit is 6 seconds. The 12-second carrier outlasts it by about
// 6 seconds, so the condition should be told once as it begins and once as the following quiet
// clears it.
TEST(HealthTest, AnOpenSquelchIsToldOnceWhenItBeginsAndOnceWhenItIsOver) {
  TempDir work, files;
  SmtpTestServer smtp{SmtpServerOptions{}};
  HttpTestServer receiver;
  work.write("config.cfg", station_config(smtp.port()) +
                               "instance_id = Station 5\nadmin_email = admin@example.org\n"
                               "stuck_audio_minutes = 0.1\n");
  work.write("tones.cfg", alert_tone_set("Tone1", "Engine 1", 853.2, 960, 3));
  work.write("notify.cfg",
             "[board]\ntype = webhook\nevents = health\nurl = " + receiver.url("/hook/200") + "\n");
  // Twelve seconds of a carrier on the channel, then quiet.
  write_wav(files / "radio.wav", concat({silence(1), sine(1234, 12, 8000), silence(10)}));
  // The station reads the WAV file in place of a sound card.
  StationProcess station(work.path(), {"--audio-file", (files / "radio.wav").string()});
  ASSERT_TRUE(station.wait_for_terminal("health: stuck audio cleared", seconds(60)))
      << station.terminal();
  // The terminal line alone does not show that both webhook posts have arrived. Waiting for two
  // posts before SIGTERM lets the counts below see every delivery.
  ASSERT_TRUE(station.wait_until([&] { return receiver.posts().size() >= 2; }, seconds(30)));
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);
  const std::string terminal = station.terminal();
  // Exactly one match: the carrier going on past the limit must not retell the condition.
  EXPECT_EQ(occurrences(terminal,
                        "health: stuck audio: the input has stayed above "
                        "audio_threshold for 0.1 minutes"),
            1u)
      << terminal;
  EXPECT_EQ(occurrences(terminal, "health: stuck audio cleared"), 1u);

  const auto posts = receiver.posts();
  // ASSERT ends the test here, so posts[0] and posts[1] are never read when fewer than two
  // arrived.
  ASSERT_EQ(posts.size(), 2u);
  const json begin = json::parse(posts[0].body), clear = json::parse(posts[1].body);
  EXPECT_EQ(begin["event"], "health");
  EXPECT_EQ(begin["condition"], "stuck_audio");
  EXPECT_EQ(begin["state"], "begin");
  EXPECT_EQ(begin["station"], "Station 5");
  EXPECT_EQ(clear["state"], "clear");
  // Begin comes 6 s into the 12 s carrier, and clear comes once it stops, about 6 s later.
  // Requiring more than 4 s leaves room for timing slack.
  EXPECT_GT(clear["epoch"].get<double>() - begin["epoch"].get<double>(), 4);

  // All SMTP sessions must close before counting, or a mail still being sent would be missed.
  smtp.wait_all_closed();
  std::vector<std::string> subjects;
  // Only the admin's mails are counted: one for the begin and one for the clear. The subjects are
  // printed if the count is wrong.
  for (const auto& m : smtp.messages())
    if (m["rcpt_tos"][0] == "admin@example.org") subjects.push_back(header(m, "Subject"));
  EXPECT_EQ(subjects.size(), 2u) << ::testing::PrintToString(subjects);
}

// A third of a minute of a clipped signal (a receiver's gain far too high) broken by
// short quiet gaps, then a page, then a clean minute: clipping begins and
// clears; the quiet channel's "no pages" begins before the page, clears
// with it and begins again as the quiet goes on.
TEST(HealthTest, ClippingAndAQuietChannelAreToldWhenTheyBeginAndWhenTheyClear) {
  TempDir work, files;
  SmtpTestServer smtp{SmtpServerOptions{}};
  // quiet_days = 0.0001 is 0.0001 × 86400 = 8.64 s. The first 21 s of the recording hold no page,
  // so "no pages" begins well before the tones.
  work.write("config.cfg", station_config(smtp.port()) +
                               "stuck_audio_minutes = 0\nclipping_percent = 1\n"
                               "quiet_days = 0.0001\n");  // 8.6 seconds
  work.write("tones.cfg", alert_tone_set("Tone1", "Engine 1", 853.2, 960, 2));
  // Eight rounds of 2 s of tone and 0.5 s of silence make 8 × 2.5 = 20 s. The amplitude of 60000
  // is above the 16-bit maximum of 32767.
  Samples clipped;
  for (int i = 0; i < 8; ++i)
    clipped = concat({clipped, sine(700, 2, 60000), silence(0.5)});  // 20 s, clipped at full scale
  // The 70 s of silence after the page outlasts the 8.64 s quiet limit again, which gives the
  // second "no pages" begin.
  write_wav(files / "radio.wav", concat({silence(1), clipped, sine(853.2, 1.05), sine(960, 1.05),
                                         voice(3), silence(70)}));
  StationProcess station(work.path(), {"--audio-file", (files / "radio.wav").string()});
  ASSERT_TRUE(station.wait_for_terminal("health: clipping cleared", seconds(240)))
      << station.terminal();
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);
  const std::string terminal = station.terminal();
  // Exactly one begin: the eight short silent gaps must not clear and restart the clipping
  // condition.
  EXPECT_EQ(occurrences(terminal, "health: clipping: "), 1u) << terminal;
  EXPECT_EQ(occurrences(terminal, "health: clipping cleared"), 1u);
  // Quiet from the start, the page clears it, quiet again after the page.
  EXPECT_EQ(occurrences(terminal, "health: no pages: none recognised for 0.0001 days"), 2u);
  EXPECT_EQ(occurrences(terminal, "health: no pages cleared"), 1u);
  // The page must be recognised before the quiet condition clears. The next line checks that the
  // first quiet report came before the page.
  EXPECT_LT(terminal.find("Engine 1 Tone Set Found"), terminal.find("health: no pages cleared"));
  EXPECT_LT(terminal.find("health: no pages: "), terminal.find("Engine 1 Tone Set Found"));
}

// The start depends on the process id, so test processes running side by side probe different
// ports. For example, pid 1234 gives 1234 % 500 = 234 and a start of 21300 + 702 = 22002. The loop
// steps by 7 and returns 0 when nothing below 30000 is free, which the caller asserts against.
int free_gui_port() {
  for (int port = 21300 + (getpid() % 500) * 3; port < 30000; port += 7)
    if (!loopback_port_in_use(port)) return port;
  return 0;
}

// GETs `url` with curl into `file`; the HTTP status, or 0 when curl failed.
int http_get(const std::string& url, const std::filesystem::path& file,
             const std::string& password = "") {
  // -s keeps curl quiet, -o sends the body to `file`, and -w prints only the status code, which
  // atoi reads below.
  std::vector<std::string> argv = {"curl", "-s", "-o", file.string(), "-w", "%{http_code}"};
  // HTTP basic authentication, with the fixed user name prometheus.
  if (!password.empty()) argv.insert(argv.end(), {"-u", "prometheus:" + password});
  argv.push_back(url);
  const ProgramEnd end = run_to_end(system_processes(), argv, true);
  return end.status == 0 ? std::atoi(end.messages.c_str()) : 0;
}

TEST(MetricsTest, AScrapeAfterAPageCountsItPassesPromtoolAndNeedsThePasswordFromAfar) {
  TempDir work, files;
  SmtpTestServer smtp{SmtpServerOptions{}};
  const int port = free_gui_port();
  ASSERT_NE(port, 0);
  work.write("config.cfg", station_config(smtp.port()) + "gui_remote_access_port = " +
                               std::to_string(port) + "\nallow_remote_access = 1\n");
  work.write("tones.cfg", alert_tone_set("Tone1", "Engine 1", 853.2, 960, 3));
  write_wav(files / "radio.wav",
            concat({silence(1), sine(853.2, 1.05), sine(960, 1.05), voice(4), silence(10)}));
  StationProcess station(work.path(), {"--gui", "--audio-file", (files / "radio.wav").string()},
                         {{"HALVIK_GUI_PASSWORD", "Scrape-Pass-7"}});
  // Scraping only after the page is finished means the counters below already include it.
  ASSERT_TRUE(station.wait_for_terminal("Adding Engine 1 back to detection list", seconds(90)))
      << station.terminal();

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Without credentials, both /metrics and /status.json must refuse with 401.
  EXPECT_EQ(http_get(base + "/metrics", files / "refused.txt"), 401);
  EXPECT_EQ(http_get(base + "/status.json", files / "refused.json"), 401);
  ASSERT_EQ(http_get(base + "/metrics", files / "metrics.txt", "Scrape-Pass-7"), 200);
  ASSERT_EQ(http_get(base + "/status.json", files / "status.json", "Scrape-Pass-7"), 200);
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);

  const std::string metrics = files.read("metrics.txt");
  // The newlines on both sides match the whole sample line, so a count such as 10 or 11 would not
  // pass.
  EXPECT_NE(metrics.find("\nhalvik_pages_recognised_total{tone_set=\"Tone1\"} 1\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("\nhalvik_alerts_started_total 1\n"), std::string::npos);
  // The redirection needs a shell. The scrape must pass promtool's format check, and promtool has
  // to be on PATH.
  EXPECT_EQ(
      run_to_end(system_processes(),
                 {"/bin/sh", "-c", "promtool check metrics < " + (files / "metrics.txt").string()})
          .status,
      0);
  const json status = json::parse(files.read("status.json"));
  EXPECT_EQ(status["last_page"]["tone_set"], "Tone1");
  EXPECT_EQ(status["input"]["lost"], false);
}

}  // namespace
}  // namespace halvik
