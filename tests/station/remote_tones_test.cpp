#include "tonesource/remote_tones.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/local_time.h"
#include "detect/tone_loader.h"
#include "station/station.h"
#include "station/tone_reload.h"
#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "tonesource/tone_cipher.h"
#include "tonesource/tone_fetch.h"

namespace halvik {
namespace {

const char* const kLocalTones = "[Tone9]\nDescription = Local engine\nAtone = 700\nBtone = 900\n";
const char* const kRemoteTones =
    "[Tone1]\nDescription = Remote engine\nAtone = 1000\nBtone = 1500\n\n"
    "[Longtone1]\nDescription = County all call\nLongtone = 800\n";

// One HTTP server, one HTTPS server and one forwarding proxy for the whole suite.
class RemoteTones : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates_ = new test::TempDir;
    certificate_ = new test::Certificate(
        test::make_certificate(*certificates_, "server", "127.0.0.1", "IP:127.0.0.1"));
    http_ = new test::HttpTestServer;
    https_ = new test::HttpTestServer({.certificate = *certificate_});
    test::HttpServerOptions proxy;
    proxy.proxy = true;
    proxy_ = new test::HttpTestServer(proxy);
  }
  static void TearDownTestSuite() {
    delete proxy_;
    delete https_;
    delete http_;
    delete certificate_;
    delete certificates_;
  }

  void SetUp() override {
    setenv("HALVIK_CA_BUNDLE", certificate_->cert.c_str(), 1);
    dir.write("tones.cfg", kLocalTones);
  }
  void TearDown() override { unsetenv("HALVIK_CA_BUNDLE"); }

  void write_remote_cfg(const std::string& text) { dir.write("remote.cfg", text); }
  // A remote.cfg that names `url`, with further lines.
  void remote_url(const std::string& url, const std::string& more = "") {
    write_remote_cfg("[Remote]\nURL = " + url + "\n" + more);
  }
  std::vector<std::string> names_read() {
    auto file = readtonefile(station);
    return file ? file->names : std::vector<std::string>{"(nothing)"};
  }
  bool local_read() {
    return log.has_line("Successfully retrieved local tone info at " + display_time(clock.now()));
  }
  bool remote_read() {
    return log.has_line("Successfully retrieved remote tone info at " + display_time(clock.now()));
  }
  mode_t mode_of(const std::string& name) {
    struct stat st {};
    return stat((dir / name).c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  static inline test::TempDir* certificates_ = nullptr;
  static inline test::Certificate* certificate_ = nullptr;
  static inline test::HttpTestServer* http_ = nullptr;
  static inline test::HttpTestServer* https_ = nullptr;
  static inline test::HttpTestServer* proxy_ = nullptr;

  test::CapturedLog log;
  test::TempDir dir;
  test::FakeClock clock;
  Station station{dir.path(), clock};
  // Every reload of the station reads through it.
  std::shared_ptr<RemoteToneSource> source = [this] {
    station.remote_tones = std::make_shared<RemoteToneSource>();
    return station.remote_tones;
  }();
};

TEST_F(RemoteTones, WithoutRemoteCfgOnlyTheLocalReadShows) {
  EXPECT_EQ(names_read(), std::vector<std::string>{"Tone9"});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Successfully retrieved local tone info at " +
                                                  display_time(clock.now())});
  EXPECT_FALSE(std::filesystem::exists(dir / "temp"));
}

TEST_F(RemoteTones, ReadsThePlainRemoteFileAndKeepsItAsTonesCfg) {
  http_->put("plain.cfg", kRemoteTones);
  remote_url(http_->url("/files/plain.cfg"));
  EXPECT_EQ(names_read(), (std::vector<std::string>{"Tone1", "Longtone1"}));
  EXPECT_TRUE(remote_read()) << log.text();
  EXPECT_FALSE(local_read());
  EXPECT_EQ(dir.read("tones.cfg"), kRemoteTones);
  EXPECT_FALSE(std::filesystem::exists(dir / "temp"));
  EXPECT_FALSE(log.text().find("could note delete") != std::string::npos);
}

TEST_F(RemoteTones, OnlyTheFirstSectionOfRemoteCfgCounts) {
  http_->put("plain.cfg", kRemoteTones);
  write_remote_cfg("[First]\nproxy =\n\n[Second]\nURL = " + http_->url("/files/plain.cfg") + "\n");
  EXPECT_EQ(names_read(), std::vector<std::string>{"Tone9"});
  EXPECT_TRUE(local_read());

  // DEFAULT is not a section: the first one after it counts.
  write_remote_cfg("[DEFAULT]\nkey =\n\n[Remote]\nurl = " + http_->url("/files/plain.cfg") + "\n");
  EXPECT_EQ(names_read(), (std::vector<std::string>{"Tone1", "Longtone1"}));
}

TEST_F(RemoteTones, PercentInTheUrlIsWrittenTwice) {
  http_->put("a%20b.cfg", kRemoteTones);
  remote_url(http_->url("/files/a%20b.cfg"));
  EXPECT_EQ(names_read(), std::vector<std::string>{"Tone9"});
  EXPECT_TRUE(local_read());

  log.clear();
  remote_url(http_->url("/files/a%%20b.cfg"));
  EXPECT_EQ(names_read(), (std::vector<std::string>{"Tone1", "Longtone1"}));
  EXPECT_TRUE(remote_read());
}

TEST_F(RemoteTones, EveryRefusedRemoteFileFallsBackToTonesCfgAndSaysWhy) {
  http_->put("plain.cfg", kRemoteTones);
  https_->put("plain.cfg", kRemoteTones);
  http_->put("maintenance.html",
             "<!DOCTYPE html>\n<html><head><title>Maintenance</title></head>\n"
             "<body><p>Back soon.</p></body></html>\n");
  http_->put("twice.cfg",
             "[Tone1]\nDescription = A\nAtone = 1\nBtone = 2\n[Tone1]\nDescription = B\n");
  http_->put("no-tones.cfg", "[Tone1]\nDescription = No tones given\n");
  http_->put("keyed.enc", encipher_tone_file(kRemoteTones, "k3y!Pass"));
  dir.write("elsewhere.cfg", kRemoteTones);
  const std::string file_url = "file://" + (dir / "elsewhere.cfg").string();
  const std::string with_password =
      "http://operator:s3cretPw@127.0.0.1:" + std::to_string(http_->port()) + "/status/403";
  const struct {
    const char* what;
    std::string url;
    std::string more;    // further lines of remote.cfg
    std::string reason;  // what the one line must say
  } cases[] = {
      {"not found", http_->url("/status/404"), "", "could not be fetched: HTTP status 404"},
      {"server error", http_->url("/status/500"), "", "could not be fetched: HTTP status 500"},
      {"password in the URL", with_password, "", "could not be fetched: HTTP status 403"},
      {"no server", "http://127.0.0.1:1/files/plain.cfg", "", "could not be fetched: "},
      {"file URL", file_url, "", "could not be fetched: only http and https URLs are fetched"},
      {"ftp URL", "ftp://127.0.0.1/plain.cfg", "",
       "could not be fetched: only http and https URLs are fetched"},
      {"redirect to a file URL", http_->url("/redirect?to=" + file_url), "",
       "could not be fetched: a redirect to a URL other than http or https is refused"},
      {"redirect from https to http", https_->url("/redirect?to=" + http_->url("/files/plain.cfg")),
       "", "could not be fetched: a redirect from https to http is refused"},
      {"six redirects", http_->url("/chain/6/plain.cfg"), "",
       "could not be fetched: more than 5 redirects"},
      {"2 MiB body with its length", http_->url("/big/2097152"), "", "could not be fetched: "},
      {"2 MiB body without a length", http_->url("/big/2097152?chunked=1"), "",
       "could not be fetched: the body is larger than 1048576 bytes"},
      {"an HTML maintenance page", http_->url("/files/maintenance.html"), "",
       "does not read as tone sets: "},
      {"a repeated section", http_->url("/files/twice.cfg"), "",
       "does not read as tone sets: [Tone1] occurs more than once"},
      {"a tone set without tones", http_->url("/files/no-tones.cfg"), "",
       "does not read as tone sets: tone set Tone1: required key atone"},
      {"a wrong key", http_->url("/files/keyed.enc"), "key = wr0ngKey\n",
       "is not UTF-8 text once deciphered (a wrong key?)"},
  };
  for (const auto& c : cases) {
    log.clear();
    remote_url(c.url, c.more);
    EXPECT_EQ(names_read(), std::vector<std::string>{"Tone9"}) << c.what;
    EXPECT_TRUE(local_read()) << c.what;
    std::vector<std::string> refusals;
    for (const auto& line : log.lines())
      if (line.rfind("The remote tone file ", 0) == 0) refusals.push_back(line);
    ASSERT_EQ(refusals.size(), 1u) << c.what << "\n" << log.text();
    EXPECT_EQ(refusals[0].rfind("The remote tone file " + c.reason, 0), 0u) << c.what << "\n"
                                                                            << refusals[0];
    EXPECT_TRUE(refusals[0].ends_with("; tones.cfg is kept and read instead")) << refusals[0];
    EXPECT_EQ(log.text().find("s3cretPw"), std::string::npos) << c.what;
    EXPECT_EQ(log.text().find("wr0ngKey"), std::string::npos) << c.what;
    EXPECT_EQ(dir.read("tones.cfg"), kLocalTones) << c.what;
  }
}

TEST_F(RemoteTones, WithoutAUrlTheLocalReadRunsWithoutAWord) {
  remote_url("");
  EXPECT_EQ(names_read(), std::vector<std::string>{"Tone9"});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Successfully retrieved local tone info at " +
                                                  display_time(clock.now())});
}

TEST_F(RemoteTones, FollowsUpToFiveRedirectsAcrossSchemes) {
  http_->put("plain.cfg", kRemoteTones);
  https_->put("plain.cfg", kRemoteTones);
  remote_url(http_->url("/chain/5/plain.cfg"));
  EXPECT_EQ(names_read(), (std::vector<std::string>{"Tone1", "Longtone1"})) << log.text();

  remote_url(http_->url("/redirect?to=" + https_->url("/files/plain.cfg")));
  EXPECT_EQ(names_read(), (std::vector<std::string>{"Tone1", "Longtone1"})) << log.text();
}

TEST_F(RemoteTones, BodyOfOneMebibyteIsTaken) {
  // A comment line of 1 MiB: the limit itself is allowed.
  const std::string text = std::string(kRemoteTones) + "#" +
                           std::string((1 << 20) - 1 - std::string(kRemoteTones).size(), 'x');
  ASSERT_EQ(text.size(), size_t{1} << 20);
  http_->put("large.cfg", text);
  remote_url(http_->url("/files/large.cfg"));
  EXPECT_EQ(names_read(), (std::vector<std::string>{"Tone1", "Longtone1"}));
}

TEST_F(RemoteTones, HttpsCertificatesAreVerified) {
  https_->put("plain.cfg", kRemoteTones);
  remote_url(https_->url("/files/plain.cfg"));
  EXPECT_EQ(names_read(), (std::vector<std::string>{"Tone1", "Longtone1"})) << log.text();

  // Without the installation's bundle the test server's certificate is unknown.
  unsetenv("HALVIK_CA_BUNDLE");
  dir.write("tones.cfg", kLocalTones);
  log.clear();
  EXPECT_EQ(names_read(), std::vector<std::string>{"Tone9"});
  EXPECT_NE(log.text().find("The remote tone file could not be fetched: SSL"), std::string::npos)
      << log.text();
}

TEST_F(RemoteTones, ServerThatDoesNotAnswerFallsBackAfterTheTimeOut) {
  remote_url(http_->url("/hang"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(names_read(), std::vector<std::string>{"Tone9"});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(local_read());
  // The read time-out is 5 s; generous bounds for a busy machine.
  EXPECT_GE(seconds, 4.0);
  EXPECT_LT(seconds, 60.0);
}

TEST_F(RemoteTones, ServerThatTricklesIsGivenUpAtTheWholeFetchLimit) {
  // Each byte comes well within the read time-out; only the limit on the
  // whole fetch ends it.
  FetchOptions options;
  options.total_timeout_seconds = 2;
  EXPECT_THROW(fetch_url(http_->url("/trickle"), options), FetchError);
  EXPECT_THROW(fetch_url(http_->url("/redirect?to=" + http_->url("/trickle")), options),
               FetchError);
}

TEST_F(RemoteTones, RemoteFileWithoutToneSetsKeepsTonesCfg) {
  const struct {
    const char* what;
    const char* body;
  } cases[] = {
      {"empty body", ""},
      {"only comments and blank lines", "# the list moves\n\n; soon\n"},
  };
  for (const auto& c : cases) {
    log.clear();
    http_->put("none.cfg", c.body);
    remote_url(http_->url("/files/none.cfg"));
    EXPECT_EQ(names_read(), std::vector<std::string>{"Tone9"}) << c.what;
    EXPECT_TRUE(
        log.has_line("The remote tone file holds no tone sets; tones.cfg is kept and read instead"))
        << c.what << "\n"
        << log.text();
    EXPECT_TRUE(local_read()) << c.what;
    EXPECT_FALSE(remote_read()) << c.what;
    EXPECT_EQ(dir.read("tones.cfg"), kLocalTones) << c.what;
  }
}

TEST_F(RemoteTones, RepeatedSectionWarnsAndKeepsTonesCfg) {
  const std::string twice =
      "[Tone1]\nDescription = A\nAtone = 1\nBtone = 2\n[Tone1]\nDescription = B\n";
  http_->put("twice.cfg", twice);
  readtones(station);  // the local tone sets
  ASSERT_EQ(station.tones.current()->size(), 1u);

  remote_url(http_->url("/files/twice.cfg"));
  log.clear();
  readtones(station);
  EXPECT_TRUE(log.has_line(
      "tones.cfg warning -  [Tone1] found more than once in tones.cfg.  Please fix tones.cfg file"))
      << log.text();
  // The station goes on with tones.cfg, which is what it had.
  EXPECT_TRUE(local_read()) << log.text();
  EXPECT_TRUE(log.has_line("tone config is unchanged"));
  EXPECT_EQ(station.tones.current()->set(0).description, "Local engine");
  EXPECT_EQ(dir.read("tones.cfg"), kLocalTones);
  EXPECT_EQ(dir.read("temp"), twice);
  EXPECT_EQ(mode_of("temp"), 0600u);

  // In display mode the same warning is a box.
  station.display_mode = true;
  std::vector<std::pair<std::string, std::string>> boxes;
  station.set_gui_hooks({.error_box = [&](const std::string& title, const std::string& text) {
    boxes.emplace_back(title, text);
  }});
  readtones(station);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].first, "tones.cfg warning");
  EXPECT_EQ(boxes[0].second,
            "[Tone1] found more than once in tones.cfg.  Please fix tones.cfg file");
}

TEST_F(RemoteTones, EncryptedRemoteFileIsDecipheredWithoutItsNulBytes) {
  // The station's own fill (";") stays as a comment line; another tool's NUL
  // fill is removed.
  const std::string plain = std::string(kRemoteTones) + "\n";
  http_->put("semicolons.enc", encipher_tone_file(plain, "k3y!Pass"));
  std::string nul_filled = plain;
  nul_filled.append(-nul_filled.size() % 8 ? -nul_filled.size() % 8 : 8, '\0');
  http_->put("nuls.enc", encipher_tone_file(nul_filled, "k3y!Pass"));

  remote_url(http_->url("/files/semicolons.enc"), "key = k3y!Pass\n");
  EXPECT_EQ(names_read(), (std::vector<std::string>{"Tone1", "Longtone1"})) << log.text();
  EXPECT_EQ(dir.read("tones.cfg"), plain + std::string(-plain.size() % 8, ';'));

  remote_url(http_->url("/files/nuls.enc"), "key = k3y!Pass\n");
  EXPECT_EQ(names_read(), (std::vector<std::string>{"Tone1", "Longtone1"})) << log.text();
  EXPECT_EQ(dir.read("tones.cfg"), plain);
  EXPECT_EQ(mode_of("tones.cfg"), 0600u);
  EXPECT_EQ(log.text().find("k3y!Pass"), std::string::npos);
}

TEST_F(RemoteTones, PlainFileWithAKeyIsUsedAsItCame) {
  const std::string plain = std::string(kRemoteTones) + "#";  // not a multiple of 8
  ASSERT_NE(plain.size() % 8, 0u);
  http_->put("plain.cfg", plain);
  remote_url(http_->url("/files/plain.cfg"), "key = secret12\n");
  EXPECT_EQ(names_read(), (std::vector<std::string>{"Tone1", "Longtone1"}));
  EXPECT_NE(log.text().find("not a multiple of 8"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("secret12"), std::string::npos);
  EXPECT_TRUE(remote_read());
  EXPECT_EQ(dir.read("tones.cfg"), plain);
}

TEST_F(RemoteTones, MissingTonesCfgIsReportedAndCreated) {
  std::filesystem::remove(dir / "tones.cfg");
  http_->put("plain.cfg", kRemoteTones);
  remote_url(http_->url("/files/plain.cfg"));
  EXPECT_EQ(names_read(), (std::vector<std::string>{"Tone1", "Longtone1"}));
  EXPECT_TRUE(log.has_line(
      "could note delete tones.cfg - insufficient permissions, in use, or it may not have "
      "existed"))
      << log.text();
  EXPECT_TRUE(remote_read());
  EXPECT_EQ(dir.read("tones.cfg"), kRemoteTones);
}

TEST_F(RemoteTones, TonesCfgThatCannotBeReplacedStillGivesTheRemoteSets) {
  // A folder where tones.cfg should be: neither removed nor replaced.
  std::filesystem::remove(dir / "tones.cfg");
  std::filesystem::create_directories(dir / "tones.cfg" / "inside");
  http_->put("plain.cfg", kRemoteTones);
  remote_url(http_->url("/files/plain.cfg"));
  EXPECT_EQ(names_read(), (std::vector<std::string>{"Tone1", "Longtone1"}));
  EXPECT_TRUE(log.has_line(
      "could note delete tones.cfg - insufficient permissions, in use, or it may not have "
      "existed"));
  EXPECT_NE(log.text().find("rename temp to tones.cfg"), std::string::npos) << log.text();
  EXPECT_TRUE(remote_read());
}

TEST_F(RemoteTones, ProxyServesHttpForTheRestOfTheRun) {
  http_->put("plain.cfg", kRemoteTones);
  https_->put("plain.cfg", kRemoteTones);
  const std::string proxy = "127.0.0.1:" + std::to_string(proxy_->port());
  const size_t before = proxy_->requests().size();
  remote_url(http_->url("/files/plain.cfg"), "Proxy = " + proxy + "\n");
  EXPECT_EQ(names_read(), (std::vector<std::string>{"Tone1", "Longtone1"})) << log.text();
  EXPECT_EQ(source->http_proxy(), proxy);
  auto proxied = proxy_->requests();
  ASSERT_EQ(proxied.size(), before + 1);
  EXPECT_EQ(proxied.back(), "GET " + http_->url("/files/plain.cfg") + " HTTP/1.1");

  // A later remote.cfg without Proxy keeps it.
  remote_url(http_->url("/files/plain.cfg"));
  EXPECT_EQ(names_read(), (std::vector<std::string>{"Tone1", "Longtone1"}));
  EXPECT_EQ(proxy_->requests().size(), before + 2);

  // https goes direct.
  remote_url(https_->url("/files/plain.cfg"));
  EXPECT_EQ(names_read(), (std::vector<std::string>{"Tone1", "Longtone1"})) << log.text();
  EXPECT_EQ(proxy_->requests().size(), before + 2);

  // A proxy that is not there fails the fetch: the local read runs.
  remote_url(http_->url("/files/plain.cfg"), "Proxy = 127.0.0.1:1\n");
  dir.write("tones.cfg", kLocalTones);
  EXPECT_EQ(names_read(), std::vector<std::string>{"Tone9"});
  EXPECT_EQ(source->http_proxy(), "127.0.0.1:1");
}

TEST_F(RemoteTones, SystemProxySettingsHoldUntilAProxyIsInstalled) {
  http_->put("plain.cfg", kRemoteTones);
  const size_t before = proxy_->requests().size();
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy_->port())).c_str(), 1);
  remote_url(http_->url("/files/plain.cfg"));
  EXPECT_EQ(names_read(), (std::vector<std::string>{"Tone1", "Longtone1"})) << log.text();
  EXPECT_EQ(proxy_->requests().size(), before + 1);

  // An installed proxy replaces them: this one is not there, so the fetch fails.
  remote_url(http_->url("/files/plain.cfg"), "Proxy = 127.0.0.1:1\n");
  dir.write("tones.cfg", kLocalTones);
  EXPECT_EQ(names_read(), std::vector<std::string>{"Tone9"});
  EXPECT_EQ(proxy_->requests().size(), before + 1);
  unsetenv("http_proxy");
}

TEST_F(RemoteTones, InstalledSourceIsWhatReloadsRead) {
  http_->put("plain.cfg", kRemoteTones);
  remote_url(http_->url("/files/plain.cfg"));
  station.remote_tones = std::make_shared<RemoteToneSource>();
  readtones(station);
  ASSERT_EQ(station.tones.current()->size(), 2u) << log.text();
  EXPECT_EQ(station.tones.current()->set(0).description, "Remote engine");
}

TEST_F(RemoteTones, ConcurrentReloadsDoNotShareTheWorkingFile) {
  http_->put("plain.cfg", kRemoteTones);
  remote_url(http_->url("/files/plain.cfg"));
  std::vector<std::thread> threads;
  std::atomic<int> read{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      auto file = readtonefile(station);
      if (file && file->names.size() == 2) ++read;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(read.load(), 4);
  EXPECT_EQ(dir.read("tones.cfg"), kRemoteTones);
  EXPECT_EQ(log.count("could note delete"), 0u);
}

}  // namespace
}  // namespace halvik
