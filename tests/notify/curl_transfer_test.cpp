#include "notify/curl_transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "notify/transfer_error.h"
#include "support/http_test_server.h"
#include "support/silent_port.h"
#include "support/smtp_test_server.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The failure of one GET, or nothing when it completed.
std::optional<TransferError> get(CurlTransfer& transfer, const std::string& url) {
  try {
    transfer.set_url(url);
    transfer.perform();
    return std::nullopt;
  } catch (const TransferError& e) {
    return e;
  }
}

class CurlTransferTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("HALVIK_CA_BUNDLE"); }
  test::TempDir dir;
};

TEST_F(CurlTransferTest, ServerCertificateIsVerifiedAgainstTheInstallationsBundle) {
  const auto server_cert = test::make_certificate(dir, "server", "127.0.0.1", "IP:127.0.0.1");
  const auto stranger = test::make_certificate(dir, "stranger", "127.0.0.1", "IP:127.0.0.1");
  const auto other_host =
      test::make_certificate(dir, "other", "kelo.example.net", "DNS:kelo.example.net");
  struct Case {
    const char* what;
    test::Certificate presented;
    std::string bundle;  // HALVIK_CA_BUNDLE, "" for unset
    std::string kind;    // of the failure, "" for none
  };
  const Case cases[] = {
      {"trusted by the bundle", server_cert, server_cert.cert, ""},
      {"no bundle: only the system's store", server_cert, "", "CertificateError"},
      {"a bundle of another certificate", server_cert, stranger.cert, "CertificateError"},
      {"trusted, for another host", other_host, other_host.cert, "CertificateError"},
      {"a bundle that is no file", server_cert, (dir / "missing.pem").string(), "CertificateError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::HttpTestServer server({.certificate = c.presented});
    server.put("a.txt", "hello");
    if (c.bundle.empty())
      unsetenv("HALVIK_CA_BUNDLE");
    else
      setenv("HALVIK_CA_BUNDLE", c.bundle.c_str(), 1);
    CurlTransfer transfer("https", {});
    auto failure = get(transfer, server.url("/files/a.txt"));
    if (c.kind.empty()) {
      EXPECT_FALSE(failure) << failure->what();
      EXPECT_EQ(transfer.reply(), "hello");
    } else {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->kind(), c.kind) << failure->what();
      EXPECT_EQ(server.requests().size(), 0u);
    }
  }
}

// The trusted certificates are loaded once and shared by the transfers; a
// bundle rewritten in place must still count from the next transfer on.
TEST_F(CurlTransferTest, BundleRewrittenInPlaceCountsFromTheNextTransfer) {
  const auto server_cert = test::make_certificate(dir, "server", "127.0.0.1", "IP:127.0.0.1");
  const auto stranger = test::make_certificate(dir, "stranger", "127.0.0.1", "IP:127.0.0.1");
  test::HttpTestServer server({.certificate = server_cert});
  server.put("a.txt", "hello");
  setenv("HALVIK_CA_BUNDLE", (dir / "bundle.pem").c_str(), 1);
  for (const auto& [bundle, trusted] :
       {std::pair{server_cert, true}, std::pair{stranger, false}, std::pair{server_cert, true}}) {
    dir.write("bundle.pem", test::read_file(bundle.cert));
    CurlTransfer transfer("https", {});
    auto failure = get(transfer, server.url("/files/a.txt"));
    if (trusted)
      EXPECT_FALSE(failure) << failure->what();
    else
      EXPECT_TRUE(failure && failure->kind() == "CertificateError");
  }
}

TEST_F(CurlTransferTest, ReplyOverTheCapIsRefused) {
  test::HttpTestServer server;
  struct Case {
    const char* what;
    std::string path;
    size_t cap;
    bool taken;
  };
  const Case cases[] = {
      {"length announced, one byte over", "/big/100000", 99999, false},
      {"no length, one byte over", "/big/100000?chunked=1", 99999, false},
      {"no length, far over", "/big/8000000?chunked=1", 65536, false},
      {"length announced, the cap itself", "/big/100000", 100000, true},
      {"no length, the cap itself", "/big/100000?chunked=1", 100000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CurlTransfer transfer("http", {.max_reply_bytes = c.cap});
    auto failure = get(transfer, server.url(c.path));
    if (c.taken) {
      EXPECT_FALSE(failure) << failure->what();
      EXPECT_EQ(transfer.reply().size(), c.cap);
    } else {
      ASSERT_TRUE(failure);
      EXPECT_STREQ(failure->what(),
                   ("the body is larger than " + std::to_string(c.cap) + " bytes").c_str());
      EXPECT_LE(transfer.reply().size(), c.cap);
    }
  }
}

TEST_F(CurlTransferTest, ServerThatStopsSendingEndsByTheStallTimeOut) {
  test::HttpTestServer server;
  test::SilentPort silent;
  struct Case {
    const char* what;
    std::string url;
  };
  const Case cases[] = {
      {"stops after 100 bytes of the body", server.url("/stall")},
      {"accepts and never answers", "http://127.0.0.1:" + std::to_string(silent.port()) + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No bound on the whole transfer: only the stall can end it.
    CurlTransfer transfer(
        "http", {.connect = std::chrono::seconds(5), .stall = std::chrono::milliseconds(1500)});
    const auto start = std::chrono::steady_clock::now();
    auto failure = get(transfer, c.url);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), "TimeoutError");
    EXPECT_STREQ(failure->what(), "no data for 1.5 s");
    // The servers hold on for two minutes; generous for a busy machine.
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::seconds(60));
  }
}

TEST_F(CurlTransferTest, ErrorTextsHoldNoSecret) {
  test::SilentPort silent;
  const std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/hvk";
  struct Case {
    const char* what;
    std::string url;
    std::string proxy;       // "" for none
    std::string api_key;     // sent in a header, "" for none
    std::string registered;  // given to add_secret(), "" for none
    std::string secret;      // must not show in the text
  };
  const Case cases[] = {
      {"password in the URL", "http://operator:s3cretPw@127.0.0.1:1/x", "", "", "", "s3cretPw"},
      {"encoded password in the URL", "http://operator:s3cret%21Pw@127.0.0.1:1/x", "", "", "",
       "s3cret!Pw"},
      {"token in place of a user", "http://t0kenValue@t0kenValue.invalid/x", "", "", "",
       "t0kenValue"},
      {"password of the proxy", "http://127.0.0.1:1/x", "http://op:pr0xyPw@127.0.0.1:1", "", "",
       "pr0xyPw"},
      {"API key in a header", silent_url, "", "K3yValue", "", "K3yValue"},
      {"API key echoed by libcurl", "http://K3yValue.invalid/x", "", "", "K3yValue", "K3yValue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CurlTransfer transfer("http",
                          {.connect = std::chrono::seconds(5), .stall = std::chrono::seconds(1)});
    if (!c.proxy.empty()) transfer.set_proxy(c.proxy);
    if (!c.api_key.empty()) transfer.add_header("Authorization", "HVKApiKey " + c.api_key, true);
    if (!c.registered.empty()) transfer.add_secret(c.registered);
    auto failure = get(transfer, c.url);
    ASSERT_TRUE(failure);
    EXPECT_THAT(failure->what(), Not(HasSubstr(c.secret)));
    EXPECT_THAT(failure->what(), Not(HasSubstr("HVKApiKey")));
  }
}

TEST_F(CurlTransferTest, HeaderWithALineEndIsRefused) {
  CurlTransfer transfer("http", {});
  EXPECT_THROW(transfer.add_header("Authorization", "key\r\nX-Other: 1"), TransferError);
}

}  // namespace
}  // namespace halvik
