#include "notify/known_hosts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvik {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kEd = "AAAAC3NzaC1lZDI1NTE5AAAAIG5V06ydT7NvpHL56k7sweRBlyUDvwlbDrR7UyteCwxI";
constexpr const char* kOther =
    "AAAAC3NzaC1lZDI1NTE5AAAAIJeHjPj8430eDjrCwmSoe/end4qFr/0040TGpKk37pXU";

struct LookupCase {
  const char* name;
  std::string text;
  std::string host;
  std::vector<HostKey> keys;
};

std::string line(const std::string& hosts, const std::string& key) {
  return hosts + " ssh-ed25519 " + key;
}

// "|1|salt|hash" for "files.example.org", as `ssh-keygen -H` writes it.
const std::string kHashed = "|1|FHP/mc8l/0A14vQyaVDqHHqtni4=|to0osIF/i0KMDOqcmWS/U2hFTCI=";

class KnownHostsLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(KnownHostsLookup, FindsTheKeysStoredForTheNameAsWritten) {
  const auto& c = GetParam();
  EXPECT_EQ(known_host_keys(c.text, c.host), c.keys) << c.name;
}

const HostKey ed{"ssh-ed25519", kEd};
const HostKey other{"ssh-ed25519", kOther};

INSTANTIATE_TEST_SUITE_P(
    Cases, KnownHostsLookup,
    ::testing::Values(
        LookupCase{"empty", "", "a", {}}, LookupCase{"plain", line("a", kEd) + "\n", "a", {ed}},
        LookupCase{"no line end", line("a", kEd), "a", {ed}},
        LookupCase{"other host", line("b", kEd) + "\n", "a", {}},
        LookupCase{"address is another name", line("localhost", kEd), "127.0.0.1", {}},
        LookupCase{"name list", line("b,a,c", kEd) + "\n", "a", {ed}},
        LookupCase{"prefix is no match", line("ab", kEd) + "\n", "a", {}},
        LookupCase{"port form is another name", line("[a]:2222", kEd), "a", {}},
        LookupCase{"comment after the key", line("a", kEd) + " admin@box\n", "a", {ed}},
        LookupCase{"comment line", "# a ssh-ed25519 " + std::string(kEd) + "\n", "a", {}},
        LookupCase{"marker line", "@revoked " + line("a", kEd) + "\n", "a", {}},
        LookupCase{"too few fields", "a ssh-ed25519\n", "a", {}},
        LookupCase{"CR LF and CR line ends",
                   line("b", kOther) + "\r\n" + line("a", kEd) + "\r" + line("a", kOther),
                   "a",
                   {ed, other}},
        LookupCase{"blanks and tabs", "  a\tssh-ed25519   " + std::string(kEd) + "  \n", "a", {ed}},
        LookupCase{"hashed name", line(kHashed, kEd) + "\n", "files.example.org", {ed}},
        LookupCase{"hashed name, other host", line(kHashed, kEd) + "\n", "files.example.net", {}},
        LookupCase{"broken hash", line("|1|!!|??", kEd) + "\n", "a", {}}),
    [](const auto& info) {
      std::string n;
      for (char ch : std::string(info.param.name))
        n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST(KnownHosts, AddingKeepsEveryLineAndEndsWithTheNewEntry) {
  const std::string before = "# hand-made\n" + line("b", kOther);  // no final line end
  const std::string after = add_known_host(before, "a", ed);
  EXPECT_EQ(after, before + "\na ssh-ed25519 " + kEd + "\n");
  EXPECT_THAT(known_host_keys(after, "a"), ElementsAre(ed));
  EXPECT_THAT(known_host_keys(after, "b"), ElementsAre(other));
  EXPECT_EQ(add_known_host("", "a", ed), std::string("a ssh-ed25519 ") + kEd + "\n");
}

TEST(KnownHosts, FingerprintIsTheOpenSshForm) {
  // As `ssh-keygen -l` shows these keys.
  EXPECT_EQ(host_key_fingerprint(ed), "SHA256:Bp2t7fmOYqIbPSvGv4QWdmTuCRqGWg7TLFmdN+neofQ");
  EXPECT_EQ(host_key_fingerprint(other), "SHA256:vKd58cDZQiHR+M0A6WkdfprRlmnO/wjDJlMJtbasbhg");
  EXPECT_EQ(host_key_fingerprint({"ssh-ed25519", ""}), "(unreadable key)");
  EXPECT_THAT(known_host_keys("", "x"), IsEmpty());
}

}  // namespace
}  // namespace halvik
