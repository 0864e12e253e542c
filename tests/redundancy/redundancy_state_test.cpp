/*
 * Checks what load_redundancy makes of a redundant.cfg text: the redundancy flag, the delay, the
 * FTP port, the instance alias, which keys it reports as read, and what it logs. Each KeyCase
 * pairs a config text with that outcome. The single parameterized test writes the text into a
 * temporary station directory, loads it while the log is captured, and compares field by field.
 * Most cases build on a local or a server base config by appending lines.
 */
#include "redundancy/redundancy_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

using ::testing::HasSubstr;

// Local access with a 20-second delay; the cases expect the alias to follow the delay, so 20 gives
// "HVK delay of 20 seconds".
const std::string kLocal =
    "[r]\nfile_access = local\ntone_tracking_file = shared/tones.txt\nredundant_delay = 20\n";
// Every server key except ftp_port, so a case that appends an ftp_port line decides the port, and
// without one the expected port is 21.
const std::string kServer =
    "[r]\nfile_access = ftp\ntone_tracking_file = tones.txt\nredundant_delay = 20\n"
    "ftp_server = 127.0.0.1\nftp_username = u\nftp_password = p\n"
    "HVK_tracking_file = instances.txt\nredundant_admin_email = admin@example.org\n";

// What reading redundant.cfg gives, without the start-up clearing that follows.
struct KeyCase {
  // Used as the test's name suffix and by PrintTo.
  const char* name;
  std::string cfg;
  bool redundant;
  // Expected redundant_delay; 0 where the reading fails.
  long long delay;
  long long ftp_port;
  std::string alias;
  std::vector<std::string> read;      // keys the clearing may use
  std::vector<std::string> not_read;  // keys it must not
  std::string logged = "";            // a part of the log; "": nothing logged
};

// gtest finds this overload to print a parameter in failure messages; printing only the name keeps
// a whole config text out of them.
void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.name;
}

class RedundancyKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(RedundancyKeys, ReadAsTheFileSays) {
  const KeyCase& c = GetParam();
  test::TempDir station;
  station.write("redundant.cfg", c.cfg);
  // Capturing starts before the load, so whatever the load logs is in log.
  test::CapturedLog log;
  const RedundancyLoad load = load_redundancy(station / "redundant.cfg");
  EXPECT_EQ(load.state.redundant, c.redundant);
  EXPECT_EQ(load.state.redundant_delay, c.delay);
  EXPECT_EQ(load.state.ftp_port, c.ftp_port);
  EXPECT_EQ(load.state.redundant_instance_alias, c.alias);
  // The key is streamed into the failure message, so a failed check names the key.
  for (const auto& key : c.read) EXPECT_TRUE(load.has(key)) << key;
  for (const auto& key : c.not_read) EXPECT_FALSE(load.has(key)) << key;
  // An empty expectation demands a wholly empty log, so any unexpected warning fails the case.
  if (c.logged.empty())
    EXPECT_EQ(log.text(), "");
  else
    EXPECT_THAT(log.text(), HasSubstr(c.logged));
}

// Traced outcomes: key names match in any case; a [DEFAULT] value fills a key missing from [r]; a
// delay of 1.5 clears redundant, leaves delay 0 and the alias empty, and is not counted as read;
// server keys are skipped for local access; a missing ftp_username stops the reading after
// ftp_server and ftp_port, yet the alias from the delay is already set; has() also accepts
// "hvk_tracking_file".
INSTANTIATE_TEST_SUITE_P(
    Cases, RedundancyKeys,
    ::testing::Values(
        KeyCase{"an_unknown_key_is_ignored",
                kLocal + "favourite_colour = red\n",
                true,
                20,
                21,
                "HVK delay of 20 seconds",
                {"file_access", "redundant_instance_alias"},
                {}},
        KeyCase{"keys_in_any_case",
                "[r]\nFILE_ACCESS = local\nTone_Tracking_File = t\nRedundant_Delay = 3\n",
                true,
                3,
                21,
                "HVK delay of 3 seconds",
                {"file_access", "tone_tracking_file"},
                {}},
        KeyCase{
            "the_default_section_gives_a_key",
            "[DEFAULT]\nredundant_delay = 7\n[r]\nfile_access = local\ntone_tracking_file = t\n",
            true,
            7,
            21,
            "HVK delay of 7 seconds",
            {"redundant_delay"},
            {}},
        KeyCase{"a_delay_that_is_no_integer",
                "[r]\nfile_access = local\ntone_tracking_file = t\nredundant_delay = 1.5\n",
                false,
                0,
                21,
                "",
                {"file_access", "tone_tracking_file"},
                {"redundant_delay"},
                "redundant.cfg: [r] redundant_delay: "},
        KeyCase{"the_server_keys_are_not_read_for_local_files",
                kLocal + "ftp_port = 22\nftp_server = elsewhere\n",
                true,
                20,
                21,
                "HVK delay of 20 seconds",
                {"tone_tracking_file"},
                {"ftp_server", "ftp_port", "HVK_tracking_file"}},
        KeyCase{"files_on_a_server",
                kServer + "ftp_port = 22\n",
                true,
                20,
                22,
                "HVK delay of 20 seconds",
                {"ftp_server", "ftp_port", "ftp_username", "ftp_password", "HVK_tracking_file",
                 "hvk_tracking_file", "redundant_admin_email"},
                {}},
        KeyCase{"an_unreadable_port_is_21",
                kServer + "ftp_port = twenty-two\n",
                true,
                20,
                21,
                "HVK delay of 20 seconds",
                {"ftp_port"},
                {}},
        KeyCase{"a_missing_server_key_ends_the_reading",
                "[r]\nfile_access = ftp\ntone_tracking_file = t\nredundant_delay = 20\n"
                "ftp_server = h\nftp_password = p\nHVK_tracking_file = i\n",
                false,
                0,
                21,
                "HVK delay of 20 seconds",
                {"ftp_server", "ftp_port"},
                {"ftp_username", "ftp_password", "HVK_tracking_file"},
                "redundant.cfg: [r] ftp_username: "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvik
