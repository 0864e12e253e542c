/*
 * Table-driven test of read_remote_config. Each case writes remote.cfg into a fresh TempDir, or
 * writes no file, then compares whether a result exists and its url, proxy and key. The cases
 * expect keys in any case, unknown keys ignored, only the first section read apart from DEFAULT,
 * and no result for a missing, empty or unresolvable url. They also expect %% to become %, and an
 * unresolvable proxy or key to come out empty.
 */
#include "tonesource/remote_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace halvik {
namespace {

struct RemoteCase {
  const char* name;
  std::optional<std::string> cfg;  // remote.cfg; none: no file
  std::optional<RemoteConfig> read;
};

// gtest prints a parameter through this, so failure messages show the case name instead of the
// struct's bytes.
void PrintTo(const RemoteCase& c, std::ostream* os) {
  *os << c.name;
}

class RemoteConfigFile : public ::testing::TestWithParam<RemoteCase> {};

TEST_P(RemoteConfigFile, ReadsTheFirstSection) {
  const RemoteCase& c = GetParam();
  test::TempDir dir;
  if (c.cfg) dir.write("remote.cfg", *c.cfg);
  const auto read = read_remote_config(dir / "remote.cfg");
  // ASSERT rather than EXPECT, because the fields below may only be read when both sides have a
  // value.
  ASSERT_EQ(read.has_value(), c.read.has_value());
  if (!read) return;
  EXPECT_EQ(read->url, c.read->url);
  EXPECT_EQ(read->proxy, c.read->proxy);
  EXPECT_EQ(read->key, c.read->key);
}

// The last argument names each instantiated test after its case, so the names must be unique and
// valid as test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteConfigFile,
    ::testing::Values(
        RemoteCase{"no_file", std::nullopt, std::nullopt},
        RemoteCase{"no_section", "", std::nullopt},
        RemoteCase{"no_settings_file", "[Remote]\nthis line is no setting\n", std::nullopt},
        RemoteCase{"url_only", "[Remote]\nURL = http://h/t.cfg\n",
                   RemoteConfig{"http://h/t.cfg", "", ""}},
        RemoteCase{"all_keys_in_any_case_and_an_unknown_one",
                   "[Remote]\nUrl = http://h/t.cfg\nPROXY = p:3128\nKey = k1\nretries = 3\n",
                   RemoteConfig{"http://h/t.cfg", "p:3128", "k1"}},
        RemoteCase{"no_url", "[Remote]\nproxy = p:3128\n", std::nullopt},
        RemoteCase{"an_empty_url", "[Remote]\nurl =\nkey = k1\n", std::nullopt},
        RemoteCase{"an_unreadable_url", "[Remote]\nurl = http://h/%(nope)s\n", std::nullopt},
        RemoteCase{"only_the_first_section_counts",
                   "[First]\nproxy = p:3128\n\n[Second]\nurl = http://h/t.cfg\n", std::nullopt},
        RemoteCase{"percent_written_twice", "[Remote]\nurl = http://h/a%%20b.cfg\n",
                   RemoteConfig{"http://h/a%20b.cfg", "", ""}},
        RemoteCase{"an_unreadable_proxy_or_key_is_empty",
                   "[Remote]\nurl = http://h/t.cfg\nproxy = %(nope)s\nkey = 50%\n",
                   RemoteConfig{"http://h/t.cfg", "", ""}},
        RemoteCase{"the_default_section_gives_a_key",
                   "[DEFAULT]\nkey = k1\n\n[Remote]\nurl = http://h/t.cfg\n",
                   RemoteConfig{"http://h/t.cfg", "", "k1"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvik
