#include "notify/notify_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A good section of each type beside the one a case is about: the refusal
// of one section must leave the others working.
const std::string kGoodSections =
    "[hook]\ntype = webhook\nurl = https://hooks.example.org/station\n"
    "[broker]\ntype = mqtt\nhost = 127.0.0.1\n"
    "[phones]\ntype = apprise\nurls = ntfy://ntfy.example.org/engine1\n";

// The secrets written in the cases; none may reach the log.
const char* const kSecrets[] = {"s3cr3t-hook", "br0ker-pw", "tgtoken123", "ntfy-t0ken"};

struct SectionCase {
  const char* what;
  std::string section;  // one section named [case], written after kGoodSections
  // The one log line, or "" for none.
  std::string logged;
  bool taken = false;
};

void PrintTo(const SectionCase& c, std::ostream* os) {
  *os << c.what;
}

class NotifySections : public ::testing::TestWithParam<SectionCase> {};

TEST_P(NotifySections, MalformedSectionIsRefusedWithOneLineTheOthersStay) {
  const SectionCase& c = GetParam();
  test::TempDir station;
  station.write("notify.cfg", kGoodSections + "[case]\n" + c.section);
  test::CapturedLog log;
  const auto channels = read_notify_config(station / "notify.cfg");
  std::vector<std::string> names;
  for (const auto& channel : channels) names.push_back(channel.name);
  if (c.taken)
    EXPECT_THAT(names, ElementsAre("hook", "broker", "phones", "case"));
  else
    EXPECT_THAT(names, ElementsAre("hook", "broker", "phones"));
  if (c.logged.empty())
    EXPECT_THAT(log.lines(), IsEmpty());
  else
    EXPECT_THAT(log.lines(), ElementsAre(c.logged));
  for (const char* secret : kSecrets) EXPECT_THAT(log.text(), Not(HasSubstr(secret)));
}

std::string refused(const std::string& key, const std::string& problem) {
  return "notify.cfg: channel [case] refused - key \"" + key + "\": " + problem;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotifySections,
    ::testing::Values(
        SectionCase{"webhook with a secret",
                    "type = webhook\nurl = http://10.0.0.5:8123/api\n"
                    "secret = s3cr3t-hook\n",
                    "", true},
        SectionCase{"type in capitals", "type = WebHook\nurl = HTTPS://h.example.org\n", "", true},
        SectionCase{"mqtt with every key",
                    "type = mqtt\nhost = broker.lan\nport = 8883\nuser = halvik\n"
                    "password = br0ker-pw\ntls = 1\ntopic = fire/station\nha_discovery = 1\n",
                    "", true},
        SectionCase{"apprise with several URLs",
                    "type = apprise\nurls = tgram://tgtoken123/4711, ntfy://ntfy-t0ken@n.org/t\n"
                    "attach = mp3\n",
                    "", true},
        SectionCase{"no type", "url = https://h.example.org\n", refused("type", "missing")},
        SectionCase{"empty type", "type =\nurl = https://h.example.org\n",
                    refused("type", "missing")},
        SectionCase{"unknown type", "type = pager\nurl = https://h.example.org\n",
                    refused("type", "\"pager\" is not webhook, mqtt or apprise")},
        SectionCase{"webhook without url", "type = webhook\nsecret = s3cr3t-hook\n",
                    refused("url", "missing")},
        SectionCase{"webhook with an empty url", "type = webhook\nurl =\n",
                    refused("url", "missing")},
        SectionCase{"webhook to ftp", "type = webhook\nurl = ftp://user:s3cr3t-hook@h.org/x\n",
                    refused("url", "not an http:// or https:// URL")},
        SectionCase{"webhook url without scheme", "type = webhook\nurl = h.example.org/hook\n",
                    refused("url", "not an http:// or https:// URL")},
        SectionCase{"webhook url without host", "type = webhook\nurl = https:///hook\n",
                    refused("url", "not an http:// or https:// URL")},
        SectionCase{"webhook url with a space", "type = webhook\nurl = https://h.org/a b\n",
                    refused("url", "not an http:// or https:// URL")},
        SectionCase{"secret with a lone %",
                    "type = webhook\nurl = https://h.org\n"
                    "secret = s3cr3t-hook%\n",
                    refused("secret", "cannot be read (write a \"%\" as \"%%\")")},
        SectionCase{"mqtt without host", "type = mqtt\npassword = br0ker-pw\n",
                    refused("host", "missing")},
        SectionCase{"mqtt port not a number", "type = mqtt\nhost = b\nport = mqtt\n",
                    refused("port", "not a port number (1-65535)")},
        SectionCase{"mqtt port out of range", "type = mqtt\nhost = b\nport = 70000\n",
                    refused("port", "not a port number (1-65535)")},
        SectionCase{"mqtt tls yes", "type = mqtt\nhost = b\ntls = yes\n",
                    refused("tls", "not 0 or 1")},
        SectionCase{"mqtt ha_discovery 2", "type = mqtt\nhost = b\nha_discovery = 2\n",
                    refused("ha_discovery", "not 0 or 1")},
        SectionCase{"mqtt wildcard topic", "type = mqtt\nhost = b\ntopic = fire/#\n",
                    refused("topic", "holds a wildcard (+ or #), a space or a control character")},
        // What the channel itself refuses is refused here too.
        SectionCase{"mqtt password without user", "type = mqtt\nhost = b\npassword = br0ker-pw\n",
                    refused("password", "given without a user")},
        SectionCase{"mqtt topic of the broker", "type = mqtt\nhost = b\ntopic = $SYS/x\n",
                    refused("topic", "starts with \"$\", which brokers keep for themselves")},
        SectionCase{"apprise without urls", "type = apprise\nattach = mp3\n",
                    refused("urls", "missing")},
        SectionCase{
            "apprise entry without scheme",
            "type = apprise\nurls = tgram://tgtoken123/4711 ntfy-t0ken\n",
            refused("urls", "URL 2 is not <scheme>://... without blanks or control characters")},
        SectionCase{"apprise attach wav", "type = apprise\nurls = ntfy://n.org/t\nattach = wav\n",
                    refused("attach", "not mp3 or empty")},
        SectionCase{"unknown event", "type = webhook\nurl = https://h.org\nevents = page, alarm\n",
                    refused("events", "\"alarm\" is not page, recording or health")},
        SectionCase{"events naming none", "type = webhook\nurl = https://h.org\nevents = ,\n",
                    refused("events", "names no event")},
        SectionCase{"tone_sets naming none", "type = webhook\nurl = https://h.org\ntone_sets = ,\n",
                    refused("tone_sets", "names no tone set (\"*\" for every one)")},
        SectionCase{"a misspelt key is named, the section taken",
                    "type = webhook\nurl = https://h.org\nsecrte = s3cr3t-hook\n",
                    "notify.cfg: channel [case]: key \"secrte\" is not a notify.cfg key - "
                    "ignored",
                    true}));

TEST(NotifyConfig, ValuesAndDefaultsOfEachType) {
  test::TempDir station;
  station.write("notify.cfg",
                "[hook]\ntype = webhook\nurl = https://h.example.org/a?b=c\nsecret = k%%1\n"
                "tone_sets = Zug 1, Zug 2,\nevents = Recording\n"
                "[broker]\ntype = mqtt\nhost = broker.lan\n"
                "[broker2]\ntype = mqtt\nhost = b\nport = 8883\nuser = u\npassword = p\ntls = 1\n"
                "topic = fire/station\nha_discovery = 1\nevents = health, page, health\n"
                "[phones]\ntype = apprise\n"
                "urls = mailto://u:p@m.org?to=a@x.org,b@y.org, tgram://t/1,ntfy://n.org/t\n"
                "\tgotify://g.org/tok\nattach = MP3\ntone_sets = *, Zug 1\n");
  test::CapturedLog log;
  const auto channels = read_notify_config(station / "notify.cfg");
  ASSERT_EQ(channels.size(), 4u) << log.text();

  const ChannelConfig& hook = channels[0];
  EXPECT_EQ(hook.type, ChannelType::webhook);
  EXPECT_EQ(hook.webhook.url, "https://h.example.org/a?b=c");
  EXPECT_EQ(hook.webhook.secret, "k%1");
  EXPECT_THAT(hook.tone_sets, ElementsAre("Zug 1", "Zug 2"));
  EXPECT_THAT(hook.events, ElementsAre("recording"));

  const ChannelConfig& broker = channels[1];
  EXPECT_EQ(broker.type, ChannelType::mqtt);
  EXPECT_EQ(broker.mqtt.host, "broker.lan");
  EXPECT_EQ(broker.mqtt.port, 1883);
  EXPECT_EQ(broker.mqtt.user, "");
  EXPECT_FALSE(broker.mqtt.tls);
  EXPECT_EQ(broker.mqtt.topic, "halvik");
  EXPECT_FALSE(broker.mqtt.ha_discovery);
  EXPECT_THAT(broker.tone_sets, IsEmpty());
  EXPECT_THAT(broker.events, ElementsAre("page", "recording"));

  const ChannelConfig& broker2 = channels[2];
  EXPECT_EQ(broker2.mqtt.port, 8883);
  EXPECT_EQ(broker2.mqtt.user, "u");
  EXPECT_EQ(broker2.mqtt.password, "p");
  EXPECT_TRUE(broker2.mqtt.tls);
  EXPECT_EQ(broker2.mqtt.topic, "fire/station");
  EXPECT_TRUE(broker2.mqtt.ha_discovery);
  EXPECT_THAT(broker2.events, ElementsAre("health", "page"));

  const ChannelConfig& phones = channels[3];
  EXPECT_EQ(phones.type, ChannelType::apprise);
  // A comma inside a URL stays; one before the next scheme:// parts them.
  EXPECT_THAT(phones.apprise.urls,
              ElementsAre("mailto://u:p@m.org?to=a@x.org,b@y.org", "tgram://t/1", "ntfy://n.org/t",
                          "gotify://g.org/tok"));
  EXPECT_TRUE(phones.apprise.attach_mp3);
  EXPECT_THAT(phones.tone_sets, IsEmpty());  // "*" among names: every tone set
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(NotifyConfig, AbsentFileGivesNothingABrokenFileOneLineWithoutItsText) {
  test::TempDir station;
  test::CapturedLog log;
  EXPECT_THAT(read_notify_config(station / "notify.cfg"), IsEmpty());
  EXPECT_THAT(log.lines(), IsEmpty());

  station.write("notify.cfg", "secret = s3cr3t-hook\n[hook]\ntype = webhook\n");
  EXPECT_THAT(read_notify_config(station / "notify.cfg"), IsEmpty());
  EXPECT_THAT(log.lines(),
              ElementsAre("notify.cfg is not a valid settings file - no notification channels"));
}

TEST(NotifyConfig, WantsTheEventsAndToneSetsOfTheChannel) {
  ChannelConfig every;
  every.events = {"page", "recording"};
  ChannelConfig some;
  some.tone_sets = {"Zug 1", "Zug 2"};
  some.events = {"recording", "health"};
  const struct {
    const ChannelConfig& channel;
    const char* tone_set;
    const char* event;
    bool wanted;
  } cases[] = {
      {every, "Zug 1", "page", true},      {every, "anything", "recording", true},
      {every, "Zug 1", "health", false},   {every, "", "health", false},
      {some, "Zug 2", "recording", true},  {some, "Zug 2", "page", false},
      {some, "Zug 3", "recording", false}, {some, "zug 1", "recording", false},
      {some, "", "health", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wants(c.channel, c.tone_set, c.event), c.wanted)
        << c.tone_set << " " << c.event << " " << (&c.channel == &every ? "every" : "some");
}

}  // namespace
}  // namespace halvik
