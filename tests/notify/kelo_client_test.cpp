#include "notify/kelo_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "base/base64.h"
#include "notify/kelo_queries.h"
#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/kelo_test_server.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr double kAlertTime = 1614870000.75;  // 2021-03-04 15:00:00.75 UTC
const std::string kApiKey = "StationKey-1234";

// Random bytes standing for an MP3 recording.
std::string recording(size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return "ID3" + bytes;
}

class KeloClient : public ::testing::Test {
 protected:
  void SetUp() override { endpoint = server.use(); }
  void TearDown() override {
    // Neither key may ever reach the log.
    EXPECT_EQ(log.count(test::kTestKeloServiceKey), 0u);
    EXPECT_EQ(log.count(kApiKey), 0u);
  }
  std::filesystem::path write_recording(const std::string& bytes) {
    dir.write("page.mp3", bytes);
    return dir / "page.mp3";
  }

  test::CapturedLog log;
  test::TempDir dir;
  test::FakeClock clock;
  test::KeloTestServer server;
  KeloEndpoint endpoint;  // the server's unless a test says otherwise
};

TEST_F(KeloClient, PrealertCarriesTheHeadersAndItsDocumentAndReturnsTheId) {
  EXPECT_EQ(Kelo_prealert(endpoint, "tone-7", kAlertTime, kApiKey), "alert-1");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_TRUE(r["headers_ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["path"], "/hvk");
  EXPECT_EQ(r["content_type"], "application/json");
  EXPECT_EQ(r["secret_key"], test::kTestKeloServiceKey);
  EXPECT_EQ(r["authorization"], "HVKApiKey " + kApiKey);
  EXPECT_EQ(r["operation"], "mutation");
  EXPECT_EQ(r["fields"], nlohmann::json({"addAlert"}));
  EXPECT_EQ(r["arguments"], nlohmann::json({"hvkReceivedDate", "pagerGroup"}));
  EXPECT_EQ(r["args"]["hvkReceivedDate"], "2021-03-04T15:00:00Z");
  EXPECT_EQ(r["args"]["pagerGroup"], nlohmann::json({"tone-7"}));
  EXPECT_EQ(r["errors"], nlohmann::json::array());
  EXPECT_EQ(r["query"], kelo_prealert_document("tone-7", kAlertTime));
  EXPECT_TRUE(log.has_line("succesfully sent Kelo prealert")) << log.text();
  EXPECT_EQ(log.count(kelo_prealert_document("tone-7", kAlertTime)), 1u);
}

TEST_F(KeloClient, EveryRequestOpensItsOwnConnection) {
  Kelo_prealert(endpoint, "tone-7", kAlertTime, kApiKey);
  Kelo_prealert(endpoint, "tone-7", kAlertTime, kApiKey);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0]["client_port"], requests[1]["client_port"]);
}

TEST_F(KeloClient, TextsTravelAsGraphqlStringsAndArriveIntact) {
  std::string awkward = "Engine \"7\" C:\\path\\ \xc3\xa9 \x7f";
  for (int c = 0; c < 0x20; ++c) awkward += static_cast<char>(c);  // every control character
  EXPECT_NE(Kelo_prealert(endpoint, awkward, kAlertTime, kApiKey), "");
  EXPECT_EQ(Kelo_audioalert(endpoint, awkward, kAlertTime, write_recording("ID3x"), kApiKey,
                            awkward, clock),
            kKeloAudioSent);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r["errors"], nlohmann::json::array()) << r.dump();
    EXPECT_EQ(r["args"]["pagerGroup"], nlohmann::json({awkward}));
  }
  EXPECT_EQ(requests[1]["args"]["_id"], awkward);
}

TEST_F(KeloClient, PrealertFailuresGiveNoId) {
  struct Case {
    const char* name;
    std::string answer;
    std::string text;  // what the log must hold
  };
  const std::string document = kelo_prealert_document("tone-7", kAlertTime);
  const Case cases[] = {
      {"status 500", "status500", "Query failed to run by returning code of 500. " + document},
      {"GraphQL error", "graphql_error", "Kelo prealert error while sending"},
      {"not JSON", "invalid_json", "  in Kelo_prealert\nthe Kelo reply is not JSON"},
      {"no answer", "timeout", "  in run_query\nKelo request failed: no data for 1.5 s"},
      // A byte every half second never stalls; the bound on the whole request ends it.
      {"trickling reply", "trickle", "  in run_query\nKelo request failed: Operation timed out"},
  };
  endpoint = server.use(1500, 3000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    server.answer({c.answer});
    EXPECT_EQ(Kelo_prealert(endpoint, "tone-7", kAlertTime, kApiKey), "");
    EXPECT_EQ(log.count(c.text), 1u) << log.text();
    EXPECT_FALSE(log.has_line("succesfully sent Kelo prealert"));
  }
  // A reply without a usable id.
  log.clear();
  server.set_alert_id(nullptr);
  EXPECT_EQ(Kelo_prealert(endpoint, "tone-7", kAlertTime, kApiKey), "");
  EXPECT_THAT(log.text(), HasSubstr("no usable _id"));
}

TEST_F(KeloClient, AudioPostUsesThePrealertIdFirstWhenThereIsOne) {
  const std::string mp3 = recording(3000);
  auto file = write_recording(mp3);
  EXPECT_EQ(Kelo_audioalert(endpoint, "tone-7", kAlertTime, file, kApiKey, "alert-42", clock),
            kKeloAudioSent);
  EXPECT_EQ(Kelo_audioalert(endpoint, "tone-7", kAlertTime, file, kApiKey, "", clock),
            kKeloAudioSent);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["arguments"],
            nlohmann::json({"_id", "hvkReceivedDate", "pagerGroup", "audio"}));
  EXPECT_EQ(requests[0]["args"]["_id"], "alert-42");
  EXPECT_EQ(requests[1]["arguments"], nlohmann::json({"hvkReceivedDate", "pagerGroup", "audio"}));
  for (const auto& r : requests) {
    EXPECT_TRUE(r["headers_ok"].get<bool>());
    EXPECT_EQ(r["args"]["hvkReceivedDate"], "2021-03-04T15:00:00Z");
    EXPECT_EQ(server.audio(r["n"].get<int>()), mp3);
  }
  EXPECT_EQ(log.count("using prealert_id to send audio"), 1u);
  EXPECT_EQ(log.count("no prealert_id to use, sending audio without it"), 1u);
  EXPECT_EQ(log.count("succesfully sent Kelo audio alert"), 2u);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(KeloClient, AudioPostRetriesOnTheWaitTableAndLogsTheAudioShortened) {
  const std::string mp3 = recording(200'000);
  const std::string base64 = base64_encode(mp3);
  server.answer({"status500", "graphql_error", "invalid_json"}, "status500");

  EXPECT_EQ(
      Kelo_audioalert(endpoint, "tone-7", kAlertTime, write_recording(mp3), kApiKey, "", clock),
      kKeloAudioGaveUp);

  EXPECT_THAT(clock.sleeps(), ElementsAre(10, 20, 30, 60, 60, 60, 60, 60, 120, 120));
  EXPECT_EQ(server.requests().size(), 10u);
  const int waits[] = {10, 20, 30, 60, 60, 60, 60, 60, 120, 120};
  for (int n = 1; n <= 10; ++n)
    EXPECT_TRUE(log.has_line("Kelo audio alert failed, retry attempt " + std::to_string(n) +
                             " in " + std::to_string(waits[n - 1]) + " seconds"))
        << n;
  EXPECT_TRUE(log.has_line("Kelo audio alert failed to send"));
  // The reply that is not JSON fails before the error test; a status 500
  // logs the document once for the status and once for the failed test.
  EXPECT_EQ(log.count("Kelo audio alert error while sending"), 9u);
  EXPECT_EQ(log.count("Query failed to run by returning code of 500."), 8u);
  EXPECT_EQ(log.count("  in Kelo_audioalert\nthe Kelo reply is not JSON"), 1u);
  // Each logged document shows the audio as its length and first characters only.
  const std::string shown =
      base64.substr(0, 16) + "... (" + std::to_string(base64.size()) + " characters)";
  EXPECT_EQ(log.count(shown), 8u + 9u);
  EXPECT_EQ(log.count(base64.substr(0, 64)), 0u);
  EXPECT_LT(log.text().size(), 50'000u);
}

TEST_F(KeloClient, AudioPostSucceedsAfterFailures) {
  server.answer({"status500", "graphql_error"}, "ok");
  const std::string mp3 = recording(1000);
  EXPECT_EQ(Kelo_audioalert(endpoint, "tone-7", kAlertTime, write_recording(mp3), kApiKey,
                            "alert-9", clock),
            kKeloAudioSent);
  EXPECT_THAT(clock.sleeps(), ElementsAre(10, 20));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(server.audio(requests[2]["n"].get<int>()), mp3);
  EXPECT_FALSE(log.has_line("Kelo audio alert failed to send"));
}

TEST_F(KeloClient, AudioPostOfAMissingFileSendsNothing) {
  EXPECT_EQ(
      Kelo_audioalert(endpoint, "tone-7", kAlertTime, dir / "missing.mp3", kApiKey, "", clock),
      kKeloAudioUnreadable);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_THAT(log.text(), HasSubstr("missing.mp3"));
}

TEST_F(KeloClient, ServiceRefusesAWrongServiceKey) {
  test::KeloServerOptions options;
  options.service_key = "SomeOtherServiceKey000";
  test::KeloTestServer other(options);
  endpoint = other.use();
  EXPECT_EQ(Kelo_prealert(endpoint, "tone-7", kAlertTime, kApiKey), "");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0]["headers_ok"].get<bool>());
  EXPECT_THAT(log.text(), HasSubstr("Query failed to run by returning code of 401."));
}

TEST_F(KeloClient, KeysThatCouldAddHeaderLinesAreRefusedBeforeConnecting) {
  EXPECT_EQ(Kelo_prealert(endpoint, "tone-7", kAlertTime, kApiKey + "\r\nX-Injected: 1"), "");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_THAT(log.text(), HasSubstr("control character"));
}

TEST_F(KeloClient, WithoutEndpointOrServiceKeyNothingIsSent) {
  endpoint = {};
  EXPECT_EQ(Kelo_prealert(endpoint, "tone-7", kAlertTime, kApiKey), "");
  EXPECT_THAT(log.text(), HasSubstr("HALVIK_KELO_URL"));

  endpoint = server.use();
  unsetenv("HALVIK_KELO_SERVICE_KEY");
  EXPECT_EQ(Kelo_prealert(endpoint, "tone-7", kAlertTime, kApiKey), "");
  EXPECT_THAT(log.text(), HasSubstr("HALVIK_KELO_SERVICE_KEY"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(KeloClient, KeysNeverTravelOverPlainHttp) {
  endpoint = KeloEndpoint{"http://127.0.0.1:" + std::to_string(server.port()) + "/hvk"};
  EXPECT_EQ(Kelo_prealert(endpoint, "tone-7", kAlertTime, kApiKey), "");
  EXPECT_THAT(log.text(), HasSubstr("  in run_query\nKelo request failed: "));
  EXPECT_THAT(log.text(), HasSubstr("http"));
}

TEST_F(KeloClient, CertificatesTheClientMustRefuse) {
  test::TempDir certs;
  struct Case {
    const char* name;
    test::Certificate presented;
    std::filesystem::path trusted;
  };
  auto stranger = test::make_certificate(certs, "stranger", "localhost", "DNS:localhost");
  auto wrong_name =
      test::make_certificate(certs, "wrong", "kelo.example.net", "DNS:kelo.example.net");
  const Case cases[] = {
      {"not trusted", stranger, server.certificate_file()},
      {"trusted, for another host", wrong_name, wrong_name.cert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    test::KeloTestServer other({.certificate = c.presented});
    endpoint = other.use();
    setenv("HALVIK_CA_BUNDLE", c.trusted.c_str(), 1);
    EXPECT_EQ(Kelo_prealert(endpoint, "tone-7", kAlertTime, kApiKey), "");
    EXPECT_TRUE(other.requests().empty());
    EXPECT_THAT(log.text(), HasSubstr("  in run_query"));
  }
}

TEST(KeloEndpointChoice, TestEndpointForUatVersionsOnly) {
  setenv("HALVIK_KELO_URL", "https://production.invalid/hvk", 1);
  setenv("HALVIK_KELO_TEST_URL", "https://test.invalid/hvk", 1);
  EXPECT_EQ(kelo_endpoint_for_version("Halvik").url, "https://production.invalid/hvk");
  EXPECT_EQ(kelo_endpoint_for_version("HalvikUAT").url, "https://test.invalid/hvk");
  EXPECT_EQ(kelo_endpoint_for_version("Halvikuat").url, "https://production.invalid/hvk");
  EXPECT_EQ(kelo_endpoint_for_version("UAT-Halvik").url, "https://production.invalid/hvk");
  EXPECT_EQ(kelo_endpoint_for_version("HalvikUAT").timeout, std::chrono::seconds(25));
  unsetenv("HALVIK_KELO_URL");
  unsetenv("HALVIK_KELO_TEST_URL");
  EXPECT_EQ(kelo_endpoint_for_version("Halvik").url, "");
}

TEST(KeloErrorTest, FailsOnNothingOrAnyError) {
  struct Case {
    std::optional<std::string> reply;
    bool failed;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {R"({"data": {"addAlert": {"_id": "a1"}}})", false},
      {R"({"errors": [], "data": null})", true},
      {R"({"data": {"addAlert": {"textAlert": "a terror"}}})", true},
      {R"({"data": {"addAlert": {"textAlert": "Error"}}})", false},  // the test is lower-case
      {R"({"data": {"addAlert": {"textAlert": "\u0065rror"}}})", true},
  };
  for (const Case& c : cases) EXPECT_EQ(kelo_reply_failed(c.reply), c.failed) << *c.reply;
}

TEST(KeloResultText, IsZeroForNothingAndCutWhenLong) {
  EXPECT_EQ(kelo_result_text(std::nullopt), "0");
  EXPECT_EQ(kelo_result_text(R"({"data": {"x": 1}})"), R"({"data":{"x":1}})");
  std::string long_reply = R"({"data": ")" + std::string(100'000, 'x') + "\"}";
  std::string text = kelo_result_text(long_reply);
  EXPECT_LT(text.size(), 3000u);
  EXPECT_THAT(text, HasSubstr("characters)"));
}

TEST(KeloDocuments, GraphqlStringLiterals) {
  struct Case {
    std::string value, literal;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir\\", R"("C:\\dir\\")"},
      {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1f\x7f", R"("\u001F\u007F")"},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(graphql_string(c.value), c.literal);
}

TEST(KeloDocuments, TimeTextIsUtcWithSecondsTruncated) {
  EXPECT_EQ(kelo_time_text(1614870000.999), "2021-03-04T15:00:00Z");
  EXPECT_EQ(kelo_time_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(kelo_time_text(1709251199.5), "2024-02-29T23:59:59Z");
}

TEST(KeloDocuments, AudioDocumentLogsItsAudioShortened) {
  auto audio = std::make_shared<const std::string>(std::string(1000, 'A'));
  KeloDocument d = kelo_audio_document("g", 0, audio, "");
  EXPECT_THAT(d.text(), HasSubstr("audio: \"" + *audio + "\""));
  EXPECT_THAT(d.log_text(), HasSubstr("audio: \"AAAAAAAAAAAAAAAA... (1000 characters)\""));
  EXPECT_THAT(d.log_text(), Not(HasSubstr(std::string(17, 'A'))));
}

}  // namespace
}  // namespace halvik
