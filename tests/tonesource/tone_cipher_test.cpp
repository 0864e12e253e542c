/*
 * Checks the tone-file cipher: DES in ECB mode under an 8-byte key, ';' fill up to a whole 8-byte
 * block, refusal of bad keys and torn ciphertext, and agreement with pycryptodome in both
 * directions. The IndependentDes fixture runs a python3 script through system_processes() over
 * files in a temporary folder. receive_tones_json and send_tones_json drive the station's side
 * through a ToneSourceContext built on that same folder, so each round trip writes with one side
 * and reads with the other.
 */
#include "tonesource/tone_cipher.h"

#include <gtest/gtest.h>

#include <string>

#include "base/process.h"
#include "base/settings_file.h"
#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "tonesource/tone_editor.h"
#include "tonesource/tone_source_context.h"

namespace halvik {
namespace {

// Turns each pair of hex digits into one byte. A trailing odd digit is dropped, because the loop
// needs i + 1 inside the string, and an empty input gives an empty string. std::stoi throws on a
// pair that is not hex.
std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(ToneCipher, MatchesTheDesStandardTestVector) {
  const std::string key = from_hex("133457799BBCDFF1");
  const std::string plain = from_hex("0123456789ABCDEF");
  EXPECT_EQ(encipher_tone_file(plain, key), from_hex("85E813540F0AB405"));
  EXPECT_EQ(decipher_tone_file(from_hex("85E813540F0AB405"), key), plain);
}

TEST(ToneCipher, FillsWithSemicolonsToAWholeBlock) {
  struct Case {
    size_t length;
    size_t enciphered;
  };
  // Each case pairs a plaintext length with the expected ciphertext length: 77 rounds up to 80
  // with three ';' added, 80 stays 80 with no extra block, 1 becomes 8, and 0 stays empty.
  for (const Case c : {Case{77, 80}, Case{80, 80}, Case{1, 8}, Case{0, 0}}) {
    const std::string plain(c.length, 'a');
    const std::string cipher = encipher_tone_file(plain, "abcdefgh");
    ASSERT_EQ(cipher.size(), c.enciphered) << c.length;
    // Deciphering keeps the fill, so the expected text is the plaintext followed by enciphered -
    // length semicolons.
    EXPECT_EQ(decipher_tone_file(cipher, "abcdefgh"),
              plain + std::string(c.enciphered - c.length, ';'));
  }
}

TEST(ToneCipher, EveryBlockStandsAlone) {
  // ECB: equal plaintext blocks give equal ciphertext blocks.
  const std::string cipher = encipher_tone_file("12345678123456789", "abcdefgh");
  // The 17th byte forms a third block with seven ';' of fill, which this comparison leaves out.
  EXPECT_EQ(cipher.substr(0, 8), cipher.substr(8, 8));
}

TEST(ToneCipher, RefusesKeysNotEightBytesAndTornFiles) {
  // The keys are empty, 7 bytes, 9 bytes, and a 9-byte string of 8 characters whose first
  // character takes two UTF-8 bytes. Both directions refuse all four, so a key must be exactly 8
  // bytes, whatever its character count.
  for (const std::string key : {"", "abcdefg", "abcdefghi",
                                "\xC3\xA4"
                                "bcdefgh"}) {
    EXPECT_THROW(encipher_tone_file("text", key), ToneCipherError) << key;
    EXPECT_THROW(decipher_tone_file("12345678", key), ToneCipherError) << key;
  }
  // Seven bytes is not a whole block, so deciphering refuses the file as torn.
  EXPECT_THROW(decipher_tone_file("1234567", "abcdefgh"), ToneCipherError);
  // Nine bytes is torn too; the error text raised for it must not contain the key.
  try {
    decipher_tone_file("123456789", "secret12");
  } catch (const ToneCipherError& e) {
    EXPECT_EQ(std::string(e.what()).find("secret12"), std::string::npos);
  }
}

// key_characters counts UTF-8 characters rather than bytes, which is why the 9-byte key above
// counts 8 here while the cipher still refuses it.
TEST(ToneCipher, CountsKeyCharactersNotBytes) {
  EXPECT_EQ(key_characters("abcdefgh"), 8u);
  EXPECT_EQ(key_characters("\xC3\xA4"
                           "bcdefgh"),
            8u);  // 9 bytes
  EXPECT_EQ(key_characters(""), 0u);
}

// The same cipher as another implementation (pycryptodome), both ways.
class IndependentDes : public ::testing::Test {
 protected:
  // Runs DES-ECB of pycryptodome over file `in` into file `out`.
  void python_des(const std::string& mode, const std::string& key, const std::string& in,
                  const std::string& out) {
    // The script adds ';' fill only when enciphering, as encipher_tone_file does, and deciphers
    // without stripping it. In Python, -len(data) % 8 is the count needed to reach the next
    // multiple of 8, and zero when the length is already whole.
    const std::string script =
        "import sys\n"
        "from Cryptodome.Cipher import DES\n"
        "mode, key, src, dst = sys.argv[1:]\n"
        "cipher = DES.new(key.encode(), DES.MODE_ECB)\n"
        "data = open(src, 'rb').read()\n"
        "if mode == 'encrypt':\n"
        "    data += b';' * (-len(data) % 8)\n"
        "    data = cipher.encrypt(data)\n"
        "else:\n"
        "    data = cipher.decrypt(data)\n"
        "open(dst, 'wb').write(data)\n";
    // Both paths are joined onto the fixture's folder, the same one the station's context reads
    // and writes. A non-zero exit status from python3 fails the test.
    ASSERT_EQ(system_processes().run_and_wait({"/usr/bin/python3", "-c", script, mode, key,
                                               (dir / in).string(), (dir / out).string()}),
              0);
  }

  test::CapturedLog log;
  test::TempDir dir;
  test::FakeClock clock;
  SettingsStore settings;
  // The station context works in the fixture's temporary folder with the fake clock and an empty
  // settings store; its last two arguments are passed as nullptr.
  ToneSourceContext station{dir.path(), clock, settings, nullptr, nullptr};
};

// The text the station writes for the JSON below: lower-case keys, spaces around '=', a blank line
// after the section, and a description ending in a two-byte UTF-8 character.
const char* const kPlainTones =
    "[Tone1]\n"
    "description = Engine 1 \xC3\xA4\n"
    "atone = 1000\n"
    "btone = 1500\n"
    "\n";

TEST_F(IndependentDes, DeciphersWhatTheStationEnciphered) {
  receive_tones_json(station, R"({"Tone1": {"Description": "Engine 1 ä", "Atone": 1000,
                     "Btone": 1500}})",
                     "list.enc", "k3y!Pass");
  // The station's file must be a whole number of blocks, so the independent decipher has nothing
  // to pad.
  ASSERT_EQ(dir.read("list.enc").size() % 8, 0u);
  python_des("decrypt", "k3y!Pass", "list.enc", "list.txt");
  const std::string plain = kPlainTones;
  // -plain.size() % 8 is unsigned arithmetic, and it still gives the fill count because 2^64 is a
  // multiple of 8. For the 61-byte kPlainTones that count is 3, so the deciphered text ends in
  // ";;;".
  EXPECT_EQ(dir.read("list.txt"), plain + std::string(-plain.size() % 8, ';'));
}

TEST_F(IndependentDes, TheEditorOpensWhatAnotherToolEnciphered) {
  dir.write("list.txt", kPlainTones);
  python_des("encrypt", "k3y!Pass", "list.txt", "list.enc");
  // The station deciphers the independently enciphered file with the same key; the ASSERT_TRUE
  // that follows requires that a view came back.
  const auto view = send_tones_json(station, "list.enc", "k3y!Pass");
  ASSERT_TRUE(view);
  // In sections_json the keys are lower case, the numbers come back as strings, and the JSON is
  // compact, with no spaces.
  EXPECT_EQ(view->sections_json,
            R"({"Tone1":{"description":"Engine 1 ä","atone":"1000","btone":"1500"}})");
}

}  // namespace
}  // namespace halvik
