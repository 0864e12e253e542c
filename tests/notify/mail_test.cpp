/*
 * Tests the station's e-mail sending end to end against a local SMTP test server, and adds unit
 * checks of recipient planning, message form, dates and the SMTP client. MailTest gives each test
 * a temp directory, a logger installed as the log sink, a stepping fake clock and station parts
 * whose status lines are captured. A suite-wide set of certificates, with a CA bundle named
 * through HALVIK_CA_BUNDLE, is built once before the tests and removed after them. Each test sets
 * options with configure(), starts an SmtpTestServer from server_options() and calls mail(). It
 * then checks the result, the server's recorded messages, commands and events, the log text, the
 * status lines and the sleeps recorded by the fake clock. Retry waits appear only as recorded
 * 5-second sleeps, so no test actually waits for them.
 */
#include "notify/mail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <random>

#include "base/base64.h"
#include "base/local_time.h"
#include "base/logger.h"
#include "notify/mail_message.h"
#include "notify/smtp_client.h"
#include "notify/test_mail.h"
#include "support/fake_clock.h"
#include "support/silent_port.h"
#include "support/smtp_test_server.h"
#include "support/station_parts.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

using test::has_header;
using test::header;
using test::SmtpServerOptions;
using test::SmtpTestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Used both as the login name and as the envelope sender; the delivery test expects MAIL FROM to
// carry this address rather than the From header's address.
constexpr const char* kUser = "station@example.org";
// Several tests search the log and the results for this value to show that the password is never
// written out; its non-ASCII characters make it more than plain ASCII bytes.
constexpr const char* kPassword = "s3cret-Pässword";

// Certificates shared by every test: "good" (localhost, 127.0.0.1) and
// "wrong_name" are in the CA bundle that the station trusts; "stranger" is not.
struct Certificates {
  // Holds the key and certificate files and the bundle, so all of them live as long as the
  // Certificates object.
  test::TempDir dir;
  test::Certificate good, wrong_name, stranger;
  std::filesystem::path bundle;
};
// Set in SetUpTestSuite and deleted in TearDownTestSuite; server_options() and the certificate
// tests dereference it, so they work only between those two calls.
Certificates* certificates = nullptr;

// A fake clock that runs a step of the test while the station waits.
class SteppingClock : public test::FakeClock {
 public:
  // Runs after the fake clock has recorded the sleep, so a test can change settings during a retry
  // wait and the next attempt starts with them.
  std::function<void()> on_sleep;
  void sleep(double seconds) override {
    FakeClock::sleep(seconds);
    if (on_sleep) on_sleep();
  }
};

class MailTest : public ::testing::Test {
 protected:
  // Each certificate is built to fail for exactly one reason: wrong_name is trusted but issued for
  // another host, and stranger matches localhost but is absent from the bundle.
  static void SetUpTestSuite() {
    certificates = new Certificates;
    auto& c = *certificates;
    c.good = test::make_certificate(c.dir, "good", "localhost", "DNS:localhost,IP:127.0.0.1");
    c.wrong_name =
        test::make_certificate(c.dir, "wrong", "mail.example.net", "DNS:mail.example.net");
    c.stranger =
        test::make_certificate(c.dir, "stranger", "localhost", "DNS:localhost,IP:127.0.0.1");
    c.bundle = c.dir / "bundle.pem";
    // The bundle is the two trusted certificates' PEM text joined together; stranger is left out,
    // so it fails the trust check.
    std::ofstream(c.bundle) << test::read_file(c.good.cert) << test::read_file(c.wrong_name.cert);
    // The last argument 1 overwrites any value already set, so the station uses this bundle and
    // not one from the surrounding environment.
    setenv("HALVIK_CA_BUNDLE", c.bundle.c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The variable is removed before the files are deleted, so no later code reads a bundle path
    // that no longer exists.
    unsetenv("HALVIK_CA_BUNDLE");
    delete certificates;
    certificates = nullptr;
  }

  void SetUp() override {
    // The logs folder is created before the Logger is built on the test directory.
    std::filesystem::create_directories(dir / "logfiles");
    logger = std::make_shared<Logger>(dir.path(), clock);
    // TearDown installs null again, so a later test never writes into this test's logger after it
    // is destroyed.
    install_log_sink(logger);
    // Each status line the station reports is kept in order, and tests compare the whole list.
    station.status_line = [this](const std::string& line) { status_lines.push_back(line); };
  }
  void TearDown() override { install_log_sink(nullptr); }

  // Settings for `server`, in `security` mode, logging in as kUser.
  void configure(const SmtpTestServer& server, const std::string& security,
                 const std::function<void(Config&)>& more = {}) {
    // Every field is set on each call, so a second configure() replaces what an earlier one wrote;
    // `more` runs last and can override any default here.
    station.settings.update([&](Config& c) {
      c.email_server = "127.0.0.1";
      c.email_port = server.port();
      c.email_security = security;
      c.email_user = kUser;
      c.email_from = "Halvik Station <station@example.org>";
      c.email_pwd = kPassword;
      c.email_authentication = 1;
      // Tests expect this value in the X-Priority header exactly as written.
      c.email_priority = "1";
      if (more) more(c);
    });
  }

  static SmtpServerOptions server_options(const std::string& mode) {
    SmtpServerOptions o;
    // Only the exact words "SSL" and "STARTTLS" pick an encrypted server mode; every other word,
    // including "none" and "", gives a plain server.
    o.mode = mode == "SSL" ? "ssl" : mode == "STARTTLS" ? "starttls" : "plain";
    o.certificate = certificates->good;
    o.user = kUser;
    o.password = kPassword;
    return o;
  }

  // Returns the whole log text on each call; tests that reuse a server note log().size() first and
  // take substr(mark) to see only new lines.
  std::string log() const { return logger->send_log_data(); }

  // dir and clock are declared before station because members are built in declaration order and
  // station's initializer uses both.
  test::TempDir dir;
  SteppingClock clock;
  test::StationParts station{dir.path(), clock};
  std::shared_ptr<Logger> logger;
  std::vector<std::string> status_lines;
};

// The envelope recipients as the server received them in RCPT TO, which can differ from the To
// header.
std::vector<std::string> rcpts(const nlohmann::json& message) {
  return message["rcpt_tos"].get<std::vector<std::string>>();
}

// Keeps order and duplicates; for example, commands {"open","EHLO","MAIL","EHLO"} with wanted
// {"EHLO"} give {"EHLO","EHLO"}.
std::vector<std::string> only(const std::vector<std::string>& commands,
                              const std::vector<std::string>& wanted) {
  std::vector<std::string> out;
  for (const auto& c : commands)
    if (std::find(wanted.begin(), wanted.end(), c) != wanted.end()) out.push_back(c);
  return out;
}

// The position of `line` as a whole line of `text`, npos when absent.
size_t line_at(const std::string& text, const std::string& line) {
  // A match counts only if a newline follows it and it starts the text or follows a newline. So a
  // line at the very end with no newline is not found.
  size_t p = text.find(line + "\n");
  while (p != std::string::npos && p != 0 && text[p - 1] != '\n') p = text.find(line + "\n", p + 1);
  return p;
}

struct ModeCase {
  std::string security;
  long long authentication;
  // Mechanisms the server does not offer, which forces the station onto another one.
  std::vector<std::string> auth_exclude;
  std::string mechanism;  // the one the station must choose
};

class MailModeTest : public MailTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(MailModeTest, DeliversThroughEverySecurityMode) {
  const ModeCase& mode = GetParam();
  SmtpServerOptions options = server_options(mode.security);
  // Without login the server is given no user, matching a station that does not authenticate.
  if (mode.authentication == 0) options.user.clear();
  options.auth_exclude = mode.auth_exclude;
  SmtpTestServer server(options);
  configure(server, mode.security,
            [&](Config& c) { c.email_authentication = mode.authentication; });

  // The two trailing empty entries are dropped: the expected result lists only the two addresses.
  SendResult result = mail(station.mail_context(), "a@example.com,b@example.com,,",
                           "Engine 1 Tone Set Found", "Page received", "");

  EXPECT_EQ(result,
            (SendResult{1, "Text Emails sent succesfully to:\na@example.com,b@example.com"}));
  server.wait_all_closed();
  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 1u);
  const auto& m = messages[0];
  // The envelope sender is the login user, not the From header's address.
  EXPECT_EQ(m["mail_from"], kUser);
  EXPECT_THAT(rcpts(m), ElementsAre("a@example.com", "b@example.com"));
  EXPECT_EQ(header(m, "From"), "Halvik Station <station@example.org>");
  // The Message-ID is 32 lowercase hex digits at the domain of the From address.
  EXPECT_THAT(header(m, "Message-ID"), ::testing::MatchesRegex("<[0-9a-f]{32}@example\\.org>"));
  EXPECT_EQ(header(m, "To"), "a@example.com, b@example.com");
  EXPECT_EQ(header(m, "Subject"), "Engine 1 Tone Set Found");
  EXPECT_EQ(header(m, "X-Priority"), "1");
  // The Date comes from the fake clock's now, so the expected value is exact.
  EXPECT_EQ(header(m, "Date"), rfc2822_date(clock.now()));
  std::vector<std::string> names;
  for (const auto& h : m["headers"]) names.push_back(h[0]);
  ASSERT_GE(names.size(), 4u);
  // Only the first four header names are fixed in order; headers after them may come in any order.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"From", "Subject", "X-Priority", "Date"}));
  EXPECT_EQ(m["content_type"], "text/plain");
  // The body gains a CRLF line end on the wire.
  EXPECT_EQ(test::payload(m["parts"][0]), "Page received\r\n");

  // One connection: EHLO twice, STARTTLS only in its mode, AUTH only with
  // login, and closed without QUIT.
  auto commands = server.commands(m["conn"]);
  // EHLO is expected twice in every mode, not only around STARTTLS, and the connection is expected
  // to close without QUIT.
  std::vector<std::string> expected = {"open", "EHLO"};
  if (mode.security == "STARTTLS") expected.push_back("STARTTLS");
  expected.push_back("EHLO");
  if (mode.authentication) expected.insert(expected.end(), {"AUTH", "AUTH-RESULT"});
  expected.insert(expected.end(), {"MAIL", "RCPT", "RCPT", "DATA", "close"});
  EXPECT_EQ(commands, expected);
  if (mode.authentication) {
    // Checks every AUTH-RESULT event, so each login on the server must have used the expected
    // mechanism: LOGIN when PLAIN is excluded, otherwise PLAIN.
    for (const auto& e : server.events())
      if (e["event"] == "AUTH-RESULT") {
        EXPECT_EQ(e["mechanism"], mode.mechanism);
      }
  }

  std::string text = log();
  std::vector<std::string> steps;
  // Only which steps appear is checked, since they are collected in this list's order and not in
  // log order; SSL mode logs neither the setup pair nor the TLS pair.
  for (const char* line : {"setting mail server up", "set up mail server", "starting TLS",
                           "done starting TLS", "logging in", "logged in"}) {
    size_t at = line_at(text, line);
    if (at != std::string::npos) steps.push_back(line);
  }
  std::vector<std::string> expected_steps;
  if (mode.security != "SSL") expected_steps = {"setting mail server up", "set up mail server"};
  if (mode.security == "STARTTLS")
    expected_steps.insert(expected_steps.end(), {"starting TLS", "done starting TLS"});
  if (mode.authentication) expected_steps.insert(expected_steps.end(), {"logging in", "logged in"});
  EXPECT_EQ(steps, expected_steps);
  std::string when = display_time(clock.now());
  // The success line joins recipients with ", " and names host, port, the security word as
  // configured, the subject and the display time.
  EXPECT_NE(
      line_at(text, "Text Group Email sent to a@example.com, b@example.com via 127.0.0.1 on port " +
                        std::to_string(server.port()) + " using " + mode.security +
                        " Engine 1 Tone Set Found " + when),
      std::string::npos)
      << text;
  EXPECT_THAT(status_lines,
              ElementsAre("Engine 1 Tone Set Found Text Group Email Sent at " + when + "\n"));
  EXPECT_THAT(text, Not(HasSubstr(kPassword)));
  // Also rules out the AUTH PLAIN response, which is base64 of NUL, user, NUL, password, so the
  // credentials cannot leak in encoded form either.
  EXPECT_THAT(text, Not(HasSubstr(base64_encode(std::string(1, '\0') + kUser + '\0' + kPassword))));
  // Success on the first attempt means no retry wait was taken.
  EXPECT_TRUE(clock.sleeps().empty());
}

// Test names are built from the parameters, for example STARTTLS_login_LOGIN or none_no_login.
INSTANTIATE_TEST_SUITE_P(
    Modes, MailModeTest,
    ::testing::Values(ModeCase{"SSL", 1, {}, "PLAIN"}, ModeCase{"STARTTLS", 1, {}, "PLAIN"},
                      ModeCase{"STARTTLS", 1, {"PLAIN"}, "LOGIN"}, ModeCase{"none", 1, {}, "PLAIN"},
                      ModeCase{"none", 0, {}, ""}),
    [](const auto& info) {
      return info.param.security +
             (info.param.authentication ? "_login_" + info.param.mechanism : "_no_login");
    });

// Three failed attempts: each logged, each followed by a 5 s wait, then the
// final line and a failure result built from the last failure.
void expect_three_failures(const std::string& log, const std::string& via,
                           const std::string& subject) {
  // via carries "host on port N using mode"; each of attempts 1 to 3 must have its own whole log
  // line.
  for (int n = 1; n <= 3; ++n)
    EXPECT_NE(line_at(log, "Email not sent via " + via + " on attempt " + std::to_string(n) +
                               " trying again in five seconds for " + subject),
              std::string::npos)
        << log;
  EXPECT_THAT(log, HasSubstr("\nmax retries exceeded, failed to send email: "));
}

// The last line of a log text.
std::string last_line(const std::string& text) {
  // Trailing newlines are skipped first: for "a\nb\n\n", end is 2 ('b'), rfind gives 1, and the
  // result is substr(2, 1) == "b".
  const size_t end = text.find_last_not_of('\n');
  // Empty text, or text made only of newlines, has no last line.
  if (end == std::string::npos) return "";
  // With no newline before end, the whole text up to end is the last line.
  const size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

TEST_F(MailTest, LastLineAfterTheLastAttemptNamesTheMailItsRecipientsAndTheReason) {
  SmtpServerOptions options = server_options("none");
  options.refuse = "refused";
  SmtpTestServer refusing(options);
  // The cases expect a refused connection at this port, since no server listens on it.
  const int absent = test::free_port();
  std::filesystem::create_directories(dir / "audio");
  // Only the files' existence and name endings matter here; the contents are short markers.
  std::ofstream(dir / "audio" / "page.mp3") << "ID3";
  std::ofstream(dir / "audio" / "page.amr") << "#!AMR\n";
  struct Case {
    std::string name;
    int port;
    // about says what the mail is for; line is the expected ending of the final log line after its
    // fixed prefix.
    std::string to, attach, about, line;
  };
  const std::string gone = "127.0.0.1:" + std::to_string(absent);
  // The expected lines show that recipients appear without the trailing comma but otherwise as
  // written, and that with empty `about` the quoted subject, trailing space kept, names the mail.
  const std::vector<Case> cases = {
      {"server absent, MP3", absent, "crew@example.org, chief@example.org,", "audio/page.mp3",
       "for tone set Tone1 (Station 5 Fire)",
       "the MP3 e-mail for tone set Tone1 (Station 5 Fire) to crew@example.org, "
       "chief@example.org: ConnectionError: connecting to " +
           gone + " failed: Connection refused"},
      {"every recipient refused, AMR", refusing.port(), "x@refused.example,y@refused.example",
       "audio/page.amr", "for tone set Tone2 (Engine 1)",
       "the AMR e-mail for tone set Tone2 (Engine 1) to x@refused.example,y@refused.example: "
       "RecipientsRefused: every recipient was refused: x@refused.example: 550 5.1.1 mailbox "
       "unavailable; "
       "y@refused.example: 550 5.1.1 mailbox unavailable"},
      {"nothing said of what it is for: the subject", absent, "admin@example.org", "", "",
       "the Text e-mail \"Station 2 Halvik down \" to admin@example.org: ConnectionError: "
       "connecting to " +
           gone + " failed: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The station is shared across cases, so each case writes its own server, port and login
    // before sending.
    station.settings.update([&](Config& cfg) {
      cfg.email_server = "127.0.0.1";
      cfg.email_port = c.port;
      cfg.email_security = "none";
      cfg.email_authentication = 1;
      cfg.email_user = kUser;
      cfg.email_pwd = kPassword;
      cfg.email_from = "station@example.org";
    });
    const SendResult result =
        mail(station.mail_context(), c.to, "Station 2 Halvik down ", "body", c.attach, c.about);
    EXPECT_EQ(result.ok, 0);
    // Only the last log line is compared, so lines kept from earlier cases do not matter.
    EXPECT_EQ(last_line(log()), "max retries exceeded, failed to send email: " + c.line) << log();
  }
}

TEST_F(MailTest, RefusedLoginFailsThreeTimesWithoutRevealingThePassword) {
  SmtpTestServer server(server_options("STARTTLS"));
  // The server accepts only kPassword, so every attempt is refused at login.
  configure(server, "STARTTLS", [](Config& c) { c.email_pwd = "wrong-Pässword"; });

  SendResult result = mail(station.mail_context(), "a@example.com,", "Test", "body", "");

  EXPECT_EQ(result.ok, 0);
  // The result message is the error kind, a newline, then the reason, here carrying the server's
  // 535 reply.
  EXPECT_THAT(result.message, StartsWith("AuthenticationError\nlogin refused: 535"));
  EXPECT_THAT(result.message, ::testing::EndsWith("\n While trying to send to:\na@example.com"));
  // Three failed attempts, each followed by a 5-second wait on the fake clock.
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{5, 5, 5}));
  expect_three_failures(
      log(), "127.0.0.1 on port " + std::to_string(server.port()) + " using STARTTLS", "Test");
  // Neither the log nor the result may echo the wrong password that was sent.
  EXPECT_THAT(log(), Not(HasSubstr("wrong-Pässword")));
  EXPECT_THAT(result.message, Not(HasSubstr("wrong-Pässword")));
  EXPECT_TRUE(server.messages().empty());
  // No status line is reported when nothing was sent.
  EXPECT_TRUE(status_lines.empty());
}

// The server refuses any address containing "refused" with a 550 reply.
TEST_F(MailTest, RefusedRecipients) {
  SmtpServerOptions options = server_options("none");
  options.refuse = "refused";
  SmtpTestServer server(options);
  configure(server, "none");

  // One refused among accepted ones: the message goes to the others, and the
  // result does not call the refused one served.
  SendResult partly =
      mail(station.mail_context(), "a@example.com,x@refused.example", "Test", "body", "");
  // A partly refused send reports failure even though the message reached the accepted recipient,
  // and it is not retried.
  EXPECT_EQ(partly.ok, 0);
  EXPECT_THAT(partly.message, StartsWith("RecipientsRefused\nrefused by the server:\n"
                                         "x@refused.example: 550"));
  ASSERT_EQ(server.messages().size(), 1u);
  EXPECT_THAT(rcpts(server.messages()[0]), ElementsAre("a@example.com"));
  EXPECT_NE(line_at(log(), "Text Group Email sent to a@example.com via 127.0.0.1 on port " +
                               std::to_string(server.port()) + " using none Test " +
                               display_time(clock.now())),
            std::string::npos)
      << log();
  // No retry wait: the accepted recipient was served and the refused one would be refused again.
  EXPECT_TRUE(clock.sleeps().empty());

  // Every recipient refused: a failed attempt, three times.
  SendResult none = mail(station.mail_context(), "x@refused.example", "Test", "body", "");
  EXPECT_EQ(none.ok, 0);
  EXPECT_THAT(none.message, StartsWith("RecipientsRefused\nevery recipient was refused:\n"
                                       "x@refused.example: 550"));
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{5, 5, 5}));
  // Still one message: the all-refused attempts delivered nothing.
  EXPECT_EQ(server.messages().size(), 1u);
}

using Mailboxes = std::vector<std::pair<std::string, std::string>>;
// Reads the server's parsed (display name, address) pairs for one header; value() yields an empty
// array when the header is absent.
Mailboxes mailboxes(const nlohmann::json& message, const std::string& field) {
  Mailboxes out;
  for (const auto& box : message["mailboxes"].value(field, nlohmann::json::array()))
    out.emplace_back(box[0].get<std::string>(), box[1].get<std::string>());
  return out;
}

TEST_F(MailTest, NamedMailboxesReachTheirAddressesWithTheirNamesIntact) {
  const std::string long_name = "Freiwillige Feuerwehr Süd-Ost, Löschzug 2 und Gerätewarte";
  const std::string to = "Zug Süd <a@example.com>,Wache Nord (2) <b@example.com>,c@example.com";
  // "none" sends one group message to all three; "all" sends each recipient its own message.
  for (const std::string mode : {"none", "all"}) {
    SCOPED_TRACE(mode);
    SmtpTestServer server(server_options("none"));
    configure(server, "none", [&](Config& c) {
      c.email_send_sequential = mode;
      c.email_from = "\"" + long_name + "\" <station@example.org>";
    });

    SendResult result = mail(station.mail_context(), to, "Page", "body", "");

    // The result lists the To text exactly as given, display names included.
    EXPECT_EQ(result, (SendResult{1, "Text Emails sent succesfully to:\n" + to}));
    const Mailboxes named = {
        {"Zug Süd", "a@example.com"}, {"Wache Nord (2)", "b@example.com"}, {"", "c@example.com"}};
    auto messages = server.messages();
    ASSERT_EQ(messages.size(), mode == "all" ? 3u : 1u);
    for (size_t i = 0; i < messages.size(); ++i) {
      const auto& m = messages[i];
      EXPECT_FALSE(m["eight_bit"].get<bool>()) << "headers must be MIME-encoded";
      EXPECT_EQ(mailboxes(m, "From"), (Mailboxes{{long_name, "station@example.org"}}));
      if (mode == "all") {
        EXPECT_THAT(rcpts(m), ElementsAre(named[i].second));
        EXPECT_EQ(mailboxes(m, "To"), Mailboxes{named[i]});
      } else {
        EXPECT_THAT(rcpts(m), ElementsAre("a@example.com", "b@example.com", "c@example.com"));
        EXPECT_EQ(mailboxes(m, "To"), named);
      }
      // Header lines stay short enough for every relay.
      std::string raw = m["raw"];
      std::string head = raw.substr(0, raw.find("\r\n\r\n"));
      size_t start = 0, end;
      while ((end = head.find("\r\n", start)) != std::string::npos) {
        EXPECT_LE(end - start, 78u) << head.substr(start, end - start);
        start = end + 2;
      }
    }
  }
}

TEST_F(MailTest, FromWithoutADomainIsSentAsGiven) {
  // A From without an @domain is copied unchanged into the first header line, and a Message-ID is
  // still generated.
  for (const std::string from : {"station", "Halvik <station>"}) {
    SCOPED_TRACE(from);
    SmtpTestServer server(server_options("none"));
    configure(server, "none", [&](Config& c) { c.email_from = from; });

    ASSERT_EQ(mail(station.mail_context(), "a@example.com", "Page", "body", "").ok, 1);

    const auto m = server.messages().at(0);
    EXPECT_THAT(std::string(m["raw"]), StartsWith("From: " + from + "\r\n"));
    EXPECT_TRUE(has_header(m, "Message-ID"));
  }
}

class MailEhloOnceTest : public MailTest, public ::testing::WithParamInterface<std::string> {};

// Some servers answer a second EHLO with "503 5.5.1 Already identified" unless
// TLS began in between; the station still says EHLO twice and goes on.
TEST_P(MailEhloOnceTest, ServerThatRefusesASecondEhloStillGetsTheMail) {
  SmtpServerOptions options = server_options(GetParam());
  // With this option the server refuses a second EHLO unless TLS began in between; the test
  // expects delivery anyway.
  options.ehlo_once = true;
  SmtpTestServer server(options);
  configure(server, GetParam());

  SendResult result = mail(station.mail_context(), "a@example.com", "Page", "body", "");

  EXPECT_EQ(result.ok, 1) << result.message;
  ASSERT_EQ(server.messages().size(), 1u);
  auto commands = server.commands(server.messages()[0]["conn"]);
  EXPECT_EQ(only(commands, {"EHLO", "STARTTLS", "AUTH", "MAIL"}),
            GetParam() == "STARTTLS"
                ? (std::vector<std::string>{"EHLO", "STARTTLS", "EHLO", "AUTH", "MAIL"})
                : (std::vector<std::string>{"EHLO", "EHLO", "AUTH", "MAIL"}));
}

INSTANTIATE_TEST_SUITE_P(Modes, MailEhloOnceTest, ::testing::Values("none", "STARTTLS", "SSL"));

TEST_F(MailTest, ARefusedRecipientCostsTheOthersNothing) {
  struct Case {
    std::string mode, to, refused;
    std::vector<std::vector<std::string>> envelopes;  // of the messages sent, in order
  };
  const Case cases[] = {
      {"all",
       "a@example.com,Wache <x@refused.example>,b@example.com",
       "Wache <x@refused.example>",
       {{"a@example.com"}, {"b@example.com"}}},
      {"Verizon",
       "a@example.com,555-refused@vtext.com,5551234567@vtext.com",
       "555-refused@vtext.com",
       {{"a@example.com"}, {"5551234567@vtext.com"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SmtpServerOptions options = server_options("none");
    options.refuse = "refused";
    SmtpTestServer server(options);
    configure(server, "none", [&](Config& cfg) { cfg.email_send_sequential = c.mode; });
    // Sleeps and log length are noted first, so each case sees only its own waits and log lines.
    const size_t sleeps = clock.sleeps().size(), mark = log().size();
    status_lines.clear();

    SendResult result = mail(station.mail_context(), c.to, "Page", "body", "");
    const std::string text = log().substr(mark);

    EXPECT_EQ(result.ok, 0);
    EXPECT_THAT(result.message,
                StartsWith("RecipientsRefused\nrefused by the server:\n" + c.refused + ": 550"));
    EXPECT_THAT(result.message, ::testing::EndsWith("While trying to send to:\n" + c.to));
    std::vector<std::vector<std::string>> envelopes;
    for (const auto& m : server.messages()) envelopes.push_back(rcpts(m));
    EXPECT_EQ(envelopes, c.envelopes);
    // A refused recipient is not retried, so this send adds no wait.
    EXPECT_EQ(clock.sleeps().size(), sleeps) << "nothing to try again";
    // One status line for each message that was delivered.
    EXPECT_EQ(status_lines.size(), c.envelopes.size());
    EXPECT_THAT(text, HasSubstr("Text Email to " + c.refused + " refused by 127.0.0.1: 550"));
    // The log has a refusal line for that recipient and no success line for it.
    EXPECT_THAT(text, Not(HasSubstr("Individual Email sent to " + c.refused)));
  }
}

TEST_F(MailTest, ARetryGoesOnlyToRecipientsNotYetServed) {
  struct Case {
    std::string mode, to;
    // After this many messages the server drops the connection, so the rest must go on a later
    // attempt.
    int drop_after;  // the connection breaks after this many messages
    std::vector<std::vector<std::string>> envelopes;
  };
  const Case cases[] = {
      {"all",
       "a@example.com,b@example.com,c@example.com",
       2,
       {{"a@example.com"}, {"b@example.com"}, {"c@example.com"}}},
      {"Verizon",
       "a@example.com,b@example.com,5551234567@vtext.com",
       1,
       {{"a@example.com", "b@example.com"}, {"5551234567@vtext.com"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SmtpServerOptions options = server_options("none");
    options.drop_after = c.drop_after;
    SmtpTestServer server(options);
    configure(server, "none", [&](Config& cfg) { cfg.email_send_sequential = c.mode; });
    const size_t sleeps = clock.sleeps().size();

    SendResult result = mail(station.mail_context(), c.to, "Page", "body", "");

    EXPECT_EQ(result, (SendResult{1, "Text Emails sent succesfully to:\n" + c.to}));
    // Exactly one retry wait, taken after the dropped connection.
    EXPECT_EQ(clock.sleeps().size(), sleeps + 1);
    auto messages = server.messages();
    std::vector<std::vector<std::string>> envelopes;
    for (const auto& m : messages) envelopes.push_back(rcpts(m));
    // No recipient receives the message twice: the retry carries only those not yet served.
    EXPECT_EQ(envelopes, c.envelopes);
    ASSERT_EQ(messages.size(), c.envelopes.size());
    // The last message arrived on a new connection, showing the retry reconnected.
    EXPECT_NE(messages.back()["conn"], messages.front()["conn"]);
  }
}

TEST_F(MailTest, SecurityIsMatchedWithoutRegardToCase) {
  struct Case {
    std::string written, server_mode;
    // Whether the log must warn that the connection is not encrypted.
    bool warned;
  };
  // Matching ignores case, so "ssl" and "StartTLS" pick encryption; "" means plain without a
  // warning, while an unknown word such as "TLS" means plain with a warning.
  for (const Case& c : {Case{"ssl", "SSL", false}, Case{"starttls", "STARTTLS", false},
                        Case{"StartTLS", "STARTTLS", false}, Case{"none", "none", false},
                        Case{"", "none", false}, Case{"TLS", "none", true}}) {
    SCOPED_TRACE(c.written);
    SmtpTestServer server(server_options(c.server_mode));
    configure(server, c.written);
    const size_t mark = log().size();

    SendResult result = mail(station.mail_context(), "a@example.com", "Page", "body", "");
    const std::string text = log().substr(mark);

    EXPECT_EQ(result.ok, 1) << result.message;
    ASSERT_EQ(server.messages().size(), 1u);
    auto commands = server.commands(server.messages()[0]["conn"]);
    // STARTTLS is sent once in STARTTLS mode and never otherwise.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "STARTTLS"),
              c.server_mode == "STARTTLS" ? 1 : 0);
    const std::string warning = "email_security \"" + c.written +
                                "\" is neither SSL nor STARTTLS: the connection to 127.0.0.1 is "
                                "not encrypted";
    EXPECT_EQ(line_at(text, warning) != std::string::npos, c.warned) << text;
  }
}

TEST_F(MailTest, PlainConnectionWaitsTenSecondsForTheServer) {
  SmtpServerOptions options = server_options("none");
  // The server does not answer the first message, so the first attempt times out after 10 s as the
  // log line states, and the second attempt delivers.
  options.stall_first_message = true;
  SmtpTestServer server(options);
  configure(server, "none");

  SendResult result = mail(station.mail_context(), "a@example.com", "Page", "body", "");

  EXPECT_EQ(result.ok, 1) << result.message;
  EXPECT_THAT(log(), HasSubstr("TimeoutError: waiting for the server to take the message timed "
                               "out after 10 s"));
  // A single 5-second retry wait; the 10-second timeout is not a recorded sleep.
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{5}));
  EXPECT_EQ(server.messages().size(), 1u);
}

TEST_F(MailTest, SendsWithoutAStation) {
  SmtpTestServer server(server_options("none"));
  SettingsStore settings;
  settings.update([&](Config& c) {
    c.email_server = "127.0.0.1";
    c.email_port = server.port();
    c.email_security = "none";
    c.email_from = "station@example.org";
    c.email_user = kUser;
    c.email_pwd = kPassword;
    c.email_authentication = 1;
  });
  test::FakeClock own_clock;
  std::vector<std::string> lines;
  // A MailContext built directly from settings, a clock, a status callback and a base folder, with
  // no station parts; attachment paths resolve under that folder.
  MailContext context{settings, own_clock, [&](const std::string& l) { lines.push_back(l); },
                      dir.path()};
  dir.write("note.wav", "RIFF");

  SendResult result = mail(context, "a@example.com", "Page", "body", "note.wav");

  EXPECT_EQ(result, (SendResult{1, "WAV Emails sent succesfully to:\na@example.com"}));
  EXPECT_EQ(lines, std::vector<std::string>{"Page WAV Group Email Sent at " +
                                            display_time(own_clock.now()) + "\n"});
  // The attachment is the second part and arrives as the same bytes.
  EXPECT_EQ(test::payload(server.messages().at(0)["parts"][1]), "RIFF");
}

TEST_F(MailTest, MissingAttachmentFailsEveryAttemptBeforeConnecting) {
  SmtpTestServer server(server_options("none"));
  configure(server, "none");

  SendResult result =
      mail(station.mail_context(), "a@example.com", "Engine 1", "body", "audio/none.mp3");

  EXPECT_EQ(result.ok, 0);
  // The attempt count in the message shows the failure was seen on all three attempts.
  EXPECT_EQ(result.message,
            "AttachmentError\ncannot open the attachment audio/none.mp3\n(trace in the log at "
            "attempt 3)\n While trying to send to:\na@example.com");
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{5, 5, 5}));
  expect_three_failures(log(), "127.0.0.1 on port " + std::to_string(server.port()) + " using none",
                        "Engine 1");
  // No server event at all: each attempt fails before any connection is opened.
  EXPECT_TRUE(server.events().empty());
}

// A folder where the recording should be is no recording: no mail goes out
// with an empty attachment in its place.
TEST_F(MailTest, AFolderInPlaceOfTheAttachmentIsNoAttachment) {
  SmtpTestServer server(server_options("none"));
  configure(server, "none");
  // A directory, not a file, sits at the attachment path.
  std::filesystem::create_directories(dir / "audio/page.mp3");

  SendResult result =
      mail(station.mail_context(), "a@example.com", "Engine 1", "body", "audio/page.mp3");

  EXPECT_EQ(result.ok, 0);
  EXPECT_THAT(result.message, HasSubstr("cannot open the attachment audio/page.mp3\n"));
  // The server saw nothing, so no message went out without its recording.
  EXPECT_TRUE(server.events().empty());
}

TEST_F(MailTest, AllModeSendsEachRecipientItsOwnMessageOnOneConnection) {
  SmtpTestServer server(server_options("STARTTLS"));
  configure(server, "STARTTLS", [](Config& c) { c.email_send_sequential = "all"; });

  SendResult result =
      mail(station.mail_context(), "a@example.com,b@example.com,c@example.com", "Page", "b", "");

  EXPECT_EQ(result.ok, 1);
  server.wait_all_closed();
  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 3u);
  const char* order[] = {"a@example.com", "b@example.com", "c@example.com"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_THAT(rcpts(messages[i]), ElementsAre(order[i]));
    EXPECT_EQ(header(messages[i], "To"), order[i]);
    EXPECT_EQ(messages[i]["conn"], messages[0]["conn"]);
    // All three messages share one Date, taken once for the whole send.
    EXPECT_EQ(header(messages[i], "Date"), header(messages[0], "Date"));
  }
  auto commands = server.commands(messages[0]["conn"]);
  // EHLO twice, then three MAIL transactions on one session, and no QUIT.
  EXPECT_EQ(only(commands, {"EHLO", "MAIL", "QUIT"}),
            (std::vector<std::string>{"EHLO", "EHLO", "MAIL", "MAIL", "MAIL"}));
  // The first event is the connection opening; the earlier check that all messages share a conn
  // shows no reconnect between them.
  EXPECT_EQ(server.events().front()["event"], "open");
  EXPECT_EQ(status_lines.size(), 3u);
  EXPECT_EQ(status_lines[0],
            "Page Text Individual Email Sent at " + display_time(clock.now()) + "\n");
  // Individual sends say "Individual" in the log; "Group" must not appear.
  EXPECT_THAT(log(), Not(HasSubstr("Group Email")));
  EXPECT_NE(line_at(log(), "Text Individual Email sent to c@example.com via 127.0.0.1 on port " +
                               std::to_string(server.port()) + " using STARTTLS Page " +
                               display_time(clock.now())),
            std::string::npos);
}

TEST_F(MailTest, AttemptAfterAFailedConnectionStartsAfreshWithTheCurrentSettings) {
  SmtpTestServer server(server_options("none"));
  configure(server, "none", [](Config& c) {
    c.email_send_sequential = "all";
    // The first attempt targets a port where nothing listens, so it fails to connect.
    c.email_port = test::free_port();
  });
  // While the station waits after the first failure, the port is corrected.
  clock.on_sleep = [&] {
    configure(server, "none", [](Config& c) { c.email_send_sequential = "all"; });
  };

  SendResult result =
      mail(station.mail_context(), "a@example.com,b@example.com", "Page", "body", "");

  EXPECT_EQ(result.ok, 1) << result.message;
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{5}));
  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 2u);
  // Both recipients are served after the single retry, in order.
  EXPECT_THAT(rcpts(messages[0]), ElementsAre("a@example.com"));
  EXPECT_THAT(rcpts(messages[1]), ElementsAre("b@example.com"));
  EXPECT_THAT(log(), HasSubstr("ConnectionError: connecting to 127.0.0.1:"));
  EXPECT_EQ(status_lines.size(), 2u);
}

TEST_F(MailTest, VerizonModeTakesGatewayRecipientsOutOfTheGroup) {
  SmtpTestServer server(server_options("none"));
  configure(server, "none", [](Config& c) { c.email_send_sequential = "Verizon"; });

  SendResult result = mail(station.mail_context(),
                           "a@example.com,5551234567@vtext.com,b@example.com", "Page", "body", "");

  EXPECT_EQ(result.ok, 1);
  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 2u);
  // Non-gateway recipients go together in one group message.
  EXPECT_THAT(rcpts(messages[0]), ElementsAre("a@example.com", "b@example.com"));
  EXPECT_EQ(header(messages[0], "To"), "a@example.com, b@example.com");
  EXPECT_THAT(rcpts(messages[1]), ElementsAre("5551234567@vtext.com"));
  EXPECT_EQ(header(messages[1], "To"), "5551234567@vtext.com");
  // The individual gateway send reuses the group message's connection.
  EXPECT_EQ(messages[0]["conn"], messages[1]["conn"]);

  // Without a gateway recipient only the group send takes place.
  SendResult plain =
      mail(station.mail_context(), "a@example.com,b@example.com", "Page", "body", "");
  EXPECT_EQ(plain.ok, 1);
  // With no gateway recipient only one more message is sent, a group send.
  ASSERT_EQ(server.messages().size(), 3u);
  EXPECT_THAT(rcpts(server.messages()[2]), ElementsAre("a@example.com", "b@example.com"));
}

struct BlindCase {
  // Both flags are 0 or 1.
  long long bcc, copy_from_email;
  bool group_to_header;       // group send has a To header
  std::string group_to;       // its value
  bool copy_in_group;         // the sender's address is a group recipient
  // Empty means the individual message must have no To header at all.
  std::string individual_to;  // To header of the individual send ("" = none)
};

class MailBlindTest : public MailTest, public ::testing::WithParamInterface<BlindCase> {};

TEST_P(MailBlindTest, ToHeaderAndEnvelopeFollowBccAndCopyFromEmail) {
  const BlindCase& c = GetParam();
  SmtpTestServer server(server_options("none"));
  configure(server, "none", [&](Config& cfg) {
    cfg.email_send_sequential = "Verizon";
    cfg.bcc = c.bcc;
    cfg.copy_from_email = c.copy_from_email;
    cfg.email_from = "chief@example.org";
  });

  SendResult result =
      mail(station.mail_context(), "a@example.com,5551234567@vzwpix.com", "Page", "b", "");

  ASSERT_EQ(result.ok, 1) << result.message;
  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 2u);
  // has_header and header are checked separately, so an absent To header is told apart from an
  // empty one.
  EXPECT_EQ(has_header(messages[0], "To"), c.group_to_header);
  EXPECT_EQ(header(messages[0], "To"), c.group_to);
  std::vector<std::string> group = {"a@example.com"};
  if (c.copy_in_group) group.push_back("chief@example.org");
  EXPECT_EQ(rcpts(messages[0]), group);
  EXPECT_THAT(rcpts(messages[1]), ElementsAre("5551234567@vzwpix.com"));
  EXPECT_EQ(has_header(messages[1], "To"), !c.individual_to.empty());
  EXPECT_EQ(header(messages[1], "To"), c.individual_to);
  // The group log line joins envelope recipients with ", ", so it includes the sender when it is
  // copied into the group.
  std::string group_log = "Text Group Email sent to " + group[0];
  if (group.size() > 1) group_log += ", " + group[1];
  EXPECT_THAT(log(), HasSubstr(group_log));
}

// With bcc 0 the copy flag changes nothing. With bcc 1 and no copy, neither message has a To
// header. With both set, each To header becomes the sender's address and the sender joins the
// group envelope.
INSTANTIATE_TEST_SUITE_P(
    Cases, MailBlindTest,
    ::testing::Values(BlindCase{0, 0, true, "a@example.com", false, "5551234567@vzwpix.com"},
                      BlindCase{0, 1, true, "a@example.com", false, "5551234567@vzwpix.com"},
                      BlindCase{1, 0, false, "", false, ""},
                      BlindCase{1, 1, true, "chief@example.org", true, "chief@example.org"}),
    [](const auto& info) {
      return "bcc" + std::to_string(info.param.bcc) + "_copy" +
             std::to_string(info.param.copy_from_email);
    });

TEST_F(MailTest, RecordingArrivesAsTheSameBytesWithUtf8Texts) {
  SmtpTestServer server(server_options("SSL"));
  configure(server, "SSL");
  std::string bytes;
  // The fixed seed makes the 100000 bytes the same on every run.
  std::mt19937 random(7);
  for (int i = 0; i < 100000; ++i) bytes.push_back(static_cast<char>(random() & 0xff));
  std::filesystem::create_directories(dir / "audio");
  // The file name has a space and a non-ASCII letter; the test expects it back unchanged as the
  // part's filename.
  dir.write("audio/Zug Süd_2021_03_04.mp3", bytes);
  std::string subject = "Löschzug Süd – Einsatz 14:03:09 on 03/04/21";
  // The lines "." and "..Punkte" test dot handling: the payload must come back with only \n
  // changed to \r\n.
  std::string body = "Alarm für Löschzug Süd\n.\n..Punkte\nEnde";

  SendResult result =
      mail(station.mail_context(), "a@example.com", subject, body, "audio/Zug Süd_2021_03_04.mp3");

  EXPECT_EQ(result, (SendResult{1, "MP3 Emails sent succesfully to:\na@example.com"}));
  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 1u);
  const auto& m = messages[0];
  EXPECT_FALSE(m["eight_bit"].get<bool>()) << "headers and body must be MIME-encoded";
  EXPECT_EQ(header(m, "Subject"), subject);
  EXPECT_EQ(m["content_type"], "multipart/mixed");
  ASSERT_EQ(m["parts"].size(), 2u);
  const auto& text = m["parts"][0];
  EXPECT_EQ(text["content_type"], "text/plain");
  EXPECT_EQ(text["charset"], "utf-8");
  // The text part is expected with attachment disposition and an empty filename, exactly as the
  // station builds it.
  EXPECT_EQ(text["disposition"], "attachment");
  EXPECT_EQ(text["filename"], "");
  EXPECT_EQ(test::payload(text), "Alarm für Löschzug Süd\r\n.\r\n..Punkte\r\nEnde");
  const auto& audio = m["parts"][1];
  EXPECT_EQ(audio["content_type"], "audio/mpeg");
  EXPECT_EQ(audio["transfer_encoding"], "base64");
  EXPECT_EQ(audio["filename"], "Zug Süd_2021_03_04.mp3");
  EXPECT_TRUE(test::payload(audio) == bytes) << "the recording must arrive unchanged";
  // Base64 in lines no longer than MIME allows.
  std::string raw = m["raw"];
  size_t longest = 0, start = 0, end;
  while ((end = raw.find("\r\n", start)) != std::string::npos) {
    longest = std::max(longest, end - start);
    start = end + 2;
  }
  // No line of the raw message, headers and base64 included, may exceed 998 characters before
  // CRLF.
  EXPECT_LE(longest, 998u);
  EXPECT_THAT(status_lines, ElementsAre(subject + " MP3 Group Email Sent at " +
                                        display_time(clock.now()) + "\n"));
}

TEST_F(MailTest, SubjectAndMailboxesCannotAddHeadersOrRecipients) {
  SmtpTestServer server(server_options("none"));
  configure(server, "none", [](Config& c) {
    // CRLF in the From setting, the To text and the subject each try to add a Bcc header line.
    c.email_from = "Station <station@example.org>\r\nBcc: intruder@example.net";
  });

  SendResult result = mail(station.mail_context(), "Wache\r\nBcc: x@example.net <a@example.com>",
                           "Page\r\nBcc: intruder@example.net", "body", "");

  EXPECT_EQ(result.ok, 1) << result.message;
  auto m = server.messages().at(0);
  // No Bcc header appears and only the address in angle brackets is a recipient, so the CRLF text
  // cannot add headers or recipients.
  EXPECT_FALSE(has_header(m, "Bcc"));
  EXPECT_THAT(rcpts(m), ElementsAre("a@example.com"));
}

TEST_F(MailTest, ServerCertificatesAreVerified) {
  struct Case {
    std::string security;
    test::Certificate certificate;
    std::string reason;
  };
  // SSL with the untrusted certificate fails as self-signed; STARTTLS with the trusted certificate
  // for another name fails as an IP mismatch against 127.0.0.1.
  for (const Case& c : {Case{"SSL", certificates->stranger, "self-signed certificate"},
                        Case{"STARTTLS", certificates->wrong_name, "IP address mismatch"}}) {
    SCOPED_TRACE(c.security);
    SmtpServerOptions options = server_options(c.security);
    options.certificate = c.certificate;
    SmtpTestServer server(options);
    configure(server, c.security);

    SendResult result = mail(station.mail_context(), "a@example.com", "Page", "body", "");

    EXPECT_EQ(result.ok, 0);
    EXPECT_THAT(result.message, StartsWith("CertificateError\ncertificate verification failed for "
                                           "127.0.0.1: " +
                                           c.reason));
    EXPECT_TRUE(server.messages().empty());
    // No AUTH event: the credentials are never sent once verification fails.
    for (const auto& e : server.events()) {
      EXPECT_NE(e["event"], "AUTH");
    }
  }
}

TEST_F(MailTest, HostNameIsCheckedForNamedServers) {
  SmtpServerOptions options = server_options("SSL");
  options.certificate = certificates->good;
  SmtpTestServer server(options);
  // Using the name localhost makes the check a host-name match rather than an IP match.
  configure(server, "SSL", [](Config& c) { c.email_server = "localhost"; });
  EXPECT_EQ(mail(station.mail_context(), "a@example.com", "Page", "body", "").ok, 1);

  // options is reused with only the certificate changed; the second server gets its own port.
  options.certificate = certificates->wrong_name;
  SmtpTestServer wrong(options);
  configure(wrong, "SSL", [](Config& c) { c.email_server = "localhost"; });
  SendResult result = mail(station.mail_context(), "a@example.com", "Page", "body", "");
  EXPECT_EQ(result.ok, 0);
  EXPECT_THAT(result.message, HasSubstr("hostname mismatch"));
}

TEST_F(MailTest, TestMailCommandReportsTheResultAsExitStatus) {
  SmtpTestServer server(server_options("STARTTLS"));
  configure(server, "STARTTLS");

  // Exit status 0 means the test mail was sent; the success text is also logged.
  EXPECT_EQ(run_test_mail(station.mail_context(), "a@example.com"), 0);
  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(header(messages[0], "Subject"), "Halvik Test Email");
  EXPECT_NE(line_at(log(), "Text Emails sent succesfully to:\na@example.com"), std::string::npos);

  // With a wrong password the command returns 1 after its failed attempts.
  configure(server, "STARTTLS", [](Config& c) { c.email_pwd = "wrong"; });
  EXPECT_EQ(run_test_mail(station.mail_context(), "a@example.com"), 1);
}

TEST(MailRecipients, SplitsAndPicksIndividualSends) {
  struct Case {
    std::string to, mode, text;
    std::vector<std::string> group, individual;
  };
  const Case cases[] = {
      {"a@x.org,b@x.org,,", "none", "a@x.org,b@x.org", {"a@x.org", "b@x.org"}, {}},
      {"a@x.org, b@x.org", "none", "a@x.org, b@x.org", {"a@x.org", " b@x.org"}, {}},
      {"a@x.org,b@x.org,c@x.org",
       "all",
       "a@x.org,b@x.org,c@x.org",
       {},
       {"a@x.org", "b@x.org", "c@x.org"}},
      {"a@x.org,1@vtext.com,2@vzwpix.com",
       "Verizon",
       "a@x.org,1@vtext.com,2@vzwpix.com",
       {"a@x.org"},
       {"1@vtext.com", "2@vzwpix.com"}},
      {"a@x.org,1@VTEXT.com", "Verizon", "a@x.org,1@VTEXT.com", {"a@x.org", "1@VTEXT.com"}, {}},
      {"a@x.org,1@vtext.com", "verizon", "a@x.org,1@vtext.com", {"a@x.org", "1@vtext.com"}, {}},
      // Each individual entry takes one occurrence out of the group.
      {"1@vtext.com,a@x.org,1@vtext.com",
       "Verizon",
       "1@vtext.com,a@x.org,1@vtext.com",
       {"a@x.org"},
       {"1@vtext.com", "1@vtext.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to + " " + c.mode);
    // text keeps the input minus its trailing empty entries; group and individual split the
    // entries by mode.
    MailRecipients r = plan_recipients(c.to, c.mode);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.group, c.group);
    EXPECT_EQ(r.individual, c.individual);
  }
}

TEST(MailRecipients, GatewayDomainsAreInstallationSettings) {
  // The overwrite flag 1 replaces any value already set. When this variable is set, its domain
  // replaces the built-in one: 2@ at the built-in domain stays in the group.
  setenv("HALVIK_SMS_GATEWAY", "sms.carrier.example", 1);
  MailRecipients r = plan_recipients("a@x.org,1@sms.carrier.example,2@vtext.com", "Verizon");
  unsetenv("HALVIK_SMS_GATEWAY");
  EXPECT_EQ(r.individual, (std::vector<std::string>{"1@sms.carrier.example"}));
  // Once the variable is removed, the built-in default comes back.
  EXPECT_EQ(sms_gateway_domain(), kSmsGatewayDomain);
}

TEST(MailMessageForm, AttachmentKindFollowsThePathEnding) {
  struct Case {
    std::string path, word, type;
  };
  // Only the lowercase endings ".wav" and ".mp3" are recognized. The other non-empty paths here,
  // even "a.MP3" and a bare "mp3", fall to AMR, and an empty path means Text with no content type.
  for (const auto& c :
       {Case{"", "Text", ""}, Case{"audio/a.wav", "WAV", "audio/x-wav"},
        Case{"audio/a.mp3", "MP3", "audio/mpeg"}, Case{"audio/a.amr", "AMR", "audio/amr"},
        Case{"audio/a.MP3", "AMR", "audio/amr"}, Case{"mp3", "AMR", "audio/amr"}}) {
    AttachmentKind k = attachment_kind(c.path);
    EXPECT_EQ(k.type_word, c.word) << c.path;
    EXPECT_EQ(k.content_type, c.type) << c.path;
  }
}

TEST(MailMessageForm, DateIsRfc2822InLocalTimeWithOffset) {
  // The caller's TZ is saved, so it can be restored or removed afterwards.
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "EST5EDT", 1);
  // tzset() is called after each change, so the local-time conversion uses the new zone.
  tzset();
  std::string winter = rfc2822_date(1614711909.75);
  std::string summer = rfc2822_date(1625248800);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  // The fractional part of the first timestamp is dropped, and the two results have different
  // offsets because summer time applies to one of them.
  EXPECT_EQ(winter, "Tue, 02 Mar 2021 14:05:09 -0500");
  EXPECT_EQ(summer, "Fri, 02 Jul 2021 14:00:00 -0400");
}

TEST(SmtpClientTimeouts, SilentServerFailsWithATimeOut) {
  SmtpServerOptions options;
  options.silent = true;
  SmtpTestServer server(options);
  SmtpClient client;
  SmtpTimeouts timeouts;
  // Only the connect timeout is shortened; the silent server accepts the connection but never
  // sends a greeting.
  timeouts.connect = std::chrono::milliseconds(500);
  try {
    client.connect("127.0.0.1", server.port(), false, timeouts);
    // Reached only if connect() returns without throwing.
    FAIL() << "connected to a server that never greets";
  } catch (const TransferError& e) {
    // kind() names the error class; the message names the greeting it waited for.
    EXPECT_EQ(e.kind(), "TimeoutError");
    EXPECT_THAT(e.what(), HasSubstr("greeting"));
  }
}

TEST(SmtpClientAddresses, EnvelopeAddressesAreTrimmedAndChecked) {
  // Surrounding whitespace and line ends are trimmed from the address.
  EXPECT_EQ(envelope_address(" a@x.org\n"), "a@x.org");
  // An address carrying '>' and CRLF is rejected rather than sent, so it cannot add an SMTP
  // command.
  EXPECT_THROW(envelope_address("a@x.org>\r\nRCPT TO:<b@y.org"), TransferError);
  EXPECT_THROW(envelope_address("a<b@x.org"), TransferError);
}

}  // namespace
}  // namespace halvik
