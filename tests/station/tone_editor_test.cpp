/*
 * Exercises the tone editor's two entry points. receive_tones_json turns a JSON object of sections
 * into a tone file, written plainly or enciphered under an eight-character key, and
 * send_tones_json reads such a file back as JSON. The tests pin the written layout, which inputs
 * and target files are refused without touching disk, the fill of enciphered files, and how key
 * errors surface as log lines or error boxes. They also check that the working file temp.tmp never
 * outlives a call and that only a plain save to the exact name tones.cfg reloads the station's
 * tone tables.
 */
#include "tonesource/tone_editor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "station/station.h"
#include "station/tone_reload.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "tonesource/tone_cipher.h"

namespace halvik {
namespace {

// The log lines are the error box title and text joined by a space, as the wrong-key test shows in
// both forms.
constexpr const char* kKeyLengthLine =
    "Decryption Error Key Length Incorrect - Must be Exactly 8 Characters";
constexpr const char* kDecryptLine = "Decryption Error Error Decrypting File - Please Check Key";

class ToneEditor : public ::testing::Test {
 protected:
  bool exists(const std::string& name) { return std::filesystem::exists(dir / name); }

  test::CapturedLog log;
  test::TempDir dir;
  Station station{dir.path()};
};

// Tone sections are ordered by number, so Tone10 follows Tone2, and the Longtone section comes
// after them whatever the JSON order; each section ends in a blank line.
TEST_F(ToneEditor, WritesToneSectionsByNumberThenLongtoneSections) {
  EXPECT_TRUE(receive_tones_json(tone_editor_context(station),
                                 R"({"Longtone2": {"Description": "All call", "Longtone": 800},
                         "Tone10": {"Description": "Engine 10"},
                         "Tone2": {"Description": "Engine 2"}})",
                                 "list.cfg", ""));
  EXPECT_EQ(dir.read("list.cfg"),
            "[Tone2]\ndescription = Engine 2\n\n"
            "[Tone10]\ndescription = Engine 10\n\n"
            "[Longtone2]\ndescription = All call\nlongtone = 800\n\n");
}

TEST_F(ToneEditor, StoresFieldsInLowerCaseWithTheTextFormsOfTheirValues) {
  // Keys of any case are written in lower case, numbers keep their JSON text (1.0 stays 1.0), and
  // %% and %(name)s pass through unchanged; each field is also logged with its original key.
  receive_tones_json(tone_editor_context(station),
                     R"({"Tone1": {"DESCRIPTION": "Engine 1", "Atone": 1000,
                         "AtoneLength": 0.6, "gaplength": 1.0, "email_subject": "100%% [d]",
                         "email_body": "%(description)s"}})",
                     "list.cfg", "");
  EXPECT_EQ(dir.read("list.cfg"),
            "[Tone1]\ndescription = Engine 1\natone = 1000\natonelength = 0.6\n"
            "gaplength = 1.0\nemail_subject = 100%% [d]\nemail_body = %(description)s\n\n");
  EXPECT_TRUE(log.has_line("AtoneLength 0.6")) << log.text();
  EXPECT_TRUE(log.has_line("Atone"));
  EXPECT_TRUE(log.has_line("Tone1"));
}

TEST_F(ToneEditor, RefusedDataWritesNothing) {
  // Each entry breaks one rule, on the section name, the JSON shape, a duplicate name, a lone % or
  // unclosed %( reference, or a value that is neither string nor number.
  const struct {
    const char* what;
    const char* data;
  } cases[] = {
      {"leading zero", R"({"Tone07": {"description": "x"}})"},
      {"lower case", R"({"tone7": {"description": "x"}})"},
      {"Tone number of a Longtone", R"({"Tone600": {"description": "x"}})"},
      {"no number", R"({"Tone": {"description": "x"}})"},
      {"other name", R"({"Pager1": {"description": "x"}})"},
      {"same name twice", R"({"Tone1": {"description": "x"}, "Tone1": {"description": "y"}})"},
      {"stray percent", R"({"Tone1": {"description": "100% sure"}})"},
      {"broken reference", R"({"Tone1": {"description": "%(atone"}})"},
      {"true", R"({"Tone1": {"description": true}})"},
      {"null", R"({"Tone1": {"description": null}})"},
      {"array", R"({"Tone1": {"description": [1]}})"},
      {"section not an object", R"({"Tone1": "x"})"},
      {"not an object", R"([1, 2])"},
      {"not JSON", R"({"Tone1": )"},
  };
  // Every refused input is tried with no key and with an eight-character key: the call returns
  // false, the old content stays, no temp.tmp is left and the log names receive_tones_json.
  for (const auto& c : cases) {
    for (const std::string key : {"", "abcdefgh"}) {
      dir.write("list.cfg", "old");
      log.clear();
      EXPECT_FALSE(receive_tones_json(tone_editor_context(station), c.data, "list.cfg", key))
          << c.what;
      EXPECT_EQ(dir.read("list.cfg"), "old") << c.what;
      EXPECT_FALSE(exists("temp.tmp")) << c.what;
      EXPECT_NE(log.text().find("receive_tones_json"), std::string::npos) << c.what << log.text();
    }
  }
}

TEST_F(ToneEditor, SavesOnlyOverToneFiles) {
  const std::string data = R"({"Tone1": {"description": "Engine 1"}})";
  const std::string settings = "[Section1]\ninstance_id = Unit 7\nemail_port = 465\n";
  const std::string cipher_blocks = encipher_tone_file("[Tone1]\ndescription = x\n", "zyxwvuts");
  std::filesystem::create_directories(dir / "audio");
  // The settings names are refused in any letter case or folder even when the file is absent, and
  // files already holding something other than a tone list are refused too; plain, partial, empty
  // and enciphered tone lists are overwritten.
  const struct {
    const char* name;
    std::string before;  // "" for no file
    bool saved;
  } cases[] = {
      // The station's settings, whether there or not, in any case and folder.
      {"config.cfg", settings, false},
      {"./config.cfg", settings, false},
      {"redundant.cfg", "", false},
      {"remote.cfg", "[Remote]\nurl = https://x/t.cfg\n", false},
      {"notify.cfg", "", false},
      {"Config.CFG", "", false},
      {"audio/config.cfg", "", false},
      {"temp.tmp", "", false},
      // Files already there that are no tone files.
      {"settings.cfg", settings, false},
      {"halvik.log", "Program started at 10:00:00\n", false},
      {"audio/page.wav", cipher_blocks, false},
      {"audio/page.mp3", cipher_blocks, false},
      // Tone files: plain, half-made, empty, or enciphered under any key.
      {"list.cfg", "[Tone3]\natone = 1000\n\n[Longtone1]\nlongtone = 800\n", true},
      {"list.cfg", "[DEFAULT]\ndescription = x\n\n[Tone2]\n", true},
      {"list.cfg", "", true},
      {"list.enc", cipher_blocks, true},
  };
  for (const auto& c : cases) {
    for (const std::string key : {"", "abcdefgh"}) {
      SCOPED_TRACE(std::string(c.name) + " key " + key);
      std::filesystem::remove(dir / c.name);
      // Absent-file cases stay absent, while a saved case always gets a file first, even an empty
      // one, so every save goes over an existing file.
      if (!c.before.empty() || c.saved) dir.write(c.name, c.before);
      if (c.saved) {
        EXPECT_TRUE(receive_tones_json(tone_editor_context(station), data, c.name, key))
            << log.text();
        EXPECT_NE(dir.read(c.name), c.before);
        continue;
      }
      try {
        receive_tones_json(tone_editor_context(station), data, c.name, key);
        ADD_FAILURE() << "saved";
      } catch (const ToneFileRefused& e) {
        EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
      }
      // A refused save throws ToneFileRefused naming the file, and it neither creates that file
      // nor changes what was there.
      EXPECT_EQ(exists(c.name), !c.before.empty());
      if (!c.before.empty()) {
        EXPECT_EQ(dir.read(c.name), c.before);
      }
      EXPECT_FALSE(exists("temp.tmp"));
    }
  }
}

TEST_F(ToneEditor, EncryptedFilesAreFilledToWholeBlocks) {
  // "[Tone1]\n" + "description = " + text + "\n" + "\n" is 24 bytes plus the text.
  for (const auto& [text_length, file_length] : {std::pair{53, 80}, std::pair{56, 80}}) {
    // With the 24 fixed bytes, 53 characters make 77 bytes, which are filled with three ';' to 80;
    // 56 characters make exactly 80 and get no fill.
    const std::string description(static_cast<size_t>(text_length), 'd');
    receive_tones_json(tone_editor_context(station),
                       R"({"Tone1": {"description": ")" + description + R"("}})", "list.enc",
                       "abcdefgh");
    const std::string cipher = dir.read("list.enc");
    ASSERT_EQ(cipher.size(), static_cast<size_t>(file_length));
    const std::string plain = decipher_tone_file(cipher, "abcdefgh");
    EXPECT_EQ(plain.substr(0, 24 + text_length), "[Tone1]\ndescription = " + description + "\n\n");
    EXPECT_EQ(plain.substr(24 + text_length), std::string(file_length - 24 - text_length, ';'));
    EXPECT_FALSE(exists("temp.tmp"));
  }
}

TEST_F(ToneEditor, SavedEncryptedFileOpensWithTheSameKey) {
  const std::string data =
      R"({"Tone2": {"Description": "Engine 2", "Atone": 1000, "Btone": 1500.5},)"
      R"( "Longtone1": {"Description": "All call", "Longtone": 800}})";
  receive_tones_json(tone_editor_context(station), data, "list.enc", "k3y!Pass");
  // The API key is set after the save and still appears in the view, so it comes from the
  // station's settings at read time, not from the file.
  station.settings.update([](Config& c) { c.kelo_api_key = "api-123"; });
  const auto view = send_tones_json(tone_editor_context(station), "list.enc", "k3y!Pass");
  ASSERT_TRUE(view) << log.text();
  // Values come back as JSON strings under lower-case keys, in the file's Tone-then-Longtone
  // order.
  EXPECT_EQ(view->sections_json,
            R"({"Tone2":{"description":"Engine 2","atone":"1000","btone":"1500.5"},)"
            R"("Longtone1":{"description":"All call","longtone":"800"}})");
  EXPECT_EQ(view->kelo_api_key, "api-123");
  // A log line holds the key's length: 8 here, and 7 in the wrong-length test.
  EXPECT_TRUE(log.has_line("8"));
  EXPECT_FALSE(exists("temp.tmp"));
}

TEST_F(ToneEditor, OpensPlainFilesRaw) {
  // [DEFAULT] is left out of the view, and %% and %(description)s are returned raw, not
  // interpolated.
  dir.write("tones.cfg",
            "[DEFAULT]\nrecord_seconds = 20\n\n[Tone1]\nDescription = 50%% off\n"
            "Email_Subject = %(description)s\n");
  const auto view = send_tones_json(tone_editor_context(station), "tones.cfg", "");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->sections_json,
            R"({"Tone1":{"description":"50%% off","email_subject":"%(description)s"}})");
  EXPECT_EQ(view->kelo_api_key, "");

  // A missing plain file gives an empty object, unlike a missing enciphered file, while a plain
  // file without a section header gives no result.
  const auto missing = send_tones_json(tone_editor_context(station), "none.cfg", "");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->sections_json, "{}");

  dir.write("broken.cfg", "no section\n");
  EXPECT_FALSE(send_tones_json(tone_editor_context(station), "broken.cfg", ""));
}

TEST_F(ToneEditor, KeyOfWrongLengthIsReported) {
  receive_tones_json(tone_editor_context(station), R"({"Tone1": {"description": "x"}})", "list.enc",
                     "abcdefgh");
  const std::string saved = dir.read("list.enc");

  // A seven-character key on reading still yields a view, but an empty one, and logs the
  // key-length line.
  const auto view = send_tones_json(tone_editor_context(station), "list.enc", "abcdefg");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->sections_json, "{}");
  EXPECT_TRUE(log.has_line("7"));
  EXPECT_TRUE(log.has_line(kKeyLengthLine)) << log.text();

  log.clear();
  // Nine characters on writing are refused the same way, and the saved file keeps its bytes.
  receive_tones_json(tone_editor_context(station), R"({"Tone1": {"description": "changed"}})",
                     "list.enc", "abcdefghi");
  EXPECT_TRUE(log.has_line(kKeyLengthLine)) << log.text();
  EXPECT_EQ(dir.read("list.enc"), saved);
  EXPECT_FALSE(exists("temp.tmp"));
}

TEST_F(ToneEditor, EightCharactersOfMoreThanEightBytesWriteNothing) {
  // The key counts eight characters but nine bytes: nothing is written, and reading gives no
  // result at all, unlike the seven-character key.
  receive_tones_json(tone_editor_context(station), R"({"Tone1": {"description": "x"}})", "list.enc",
                     "\xC3\xA4"
                     "bcdefgh");
  EXPECT_FALSE(exists("list.enc"));
  EXPECT_FALSE(exists("temp.tmp"));
  EXPECT_FALSE(send_tones_json(tone_editor_context(station), "list.enc",
                               "\xC3\xA4"
                               "bcdefgh"));
}

TEST_F(ToneEditor, WrongKeyIsReportedInABoxAndLeavesNoWorkingFile) {
  receive_tones_json(tone_editor_context(station), R"({"Tone1": {"description": "Engine 1"}})",
                     "list.enc", "abcdefgh");
  station.display_mode = true;
  std::vector<std::pair<std::string, std::string>> boxes;
  mode_t working_mode = 0;
  // The hook runs while the box is up, so it sees the working file temp.tmp mid-call and records
  // its permission bits.
  station.set_gui_hooks({.error_box = [&](const std::string& title, const std::string& text) {
    boxes.emplace_back(title, text);
    struct stat st {};
    if (stat((dir / "temp.tmp").c_str(), &st) == 0) working_mode = st.st_mode & 0777;
  }});
  const auto view = send_tones_json(tone_editor_context(station), "list.enc", "hgfedcba");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->sections_json, "{}");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].first, "Decryption Error");
  EXPECT_EQ(boxes[0].second, "Error Decrypting File - Please Check Key");
  EXPECT_EQ(working_mode, 0600u);  // the deciphered text is the owner's alone
  EXPECT_FALSE(exists("temp.tmp"));

  // Outside display mode the same error becomes one log line.
  station.display_mode = false;
  send_tones_json(tone_editor_context(station), "list.enc", "hgfedcba");
  EXPECT_TRUE(log.has_line(kDecryptLine)) << log.text();
}

TEST_F(ToneEditor, EncryptedFileWithoutKeyGivesNothingAndNoBox) {
  receive_tones_json(tone_editor_context(station), R"({"Tone1": {"description": "Engine 1"}})",
                     "list.enc", "abcdefgh");
  station.display_mode = true;
  int boxes = 0;
  station.set_gui_hooks({.error_box = [&](const std::string&, const std::string&) { ++boxes; }});
  // An enciphered file read with an empty key gives no result and raises no error box.
  EXPECT_FALSE(send_tones_json(tone_editor_context(station), "list.enc", ""));
  EXPECT_EQ(boxes, 0);
}

TEST_F(ToneEditor, FailedDecipherEndsWithoutResult) {
  // A torn nine-byte file fails to decipher, and a missing .enc file also gives no result.
  dir.write("torn.enc", "123456789");
  EXPECT_FALSE(send_tones_json(tone_editor_context(station), "torn.enc", "abcdefgh"));
  EXPECT_FALSE(send_tones_json(tone_editor_context(station), "missing.enc", "abcdefgh"));
  EXPECT_FALSE(exists("temp.tmp"));
}

TEST_F(ToneEditor, PlainSaveAsTonesCfgReloadsEncryptedSaveDoesNot) {
  const std::string data =
      R"({"Tone1": {"Description": "Engine 1", "Atone": 1000, "Btone": 1500}})";
  // Saving to tones.cfg with a key writes an enciphered file, which does not reload the station,
  // so the tables stay empty.
  receive_tones_json(tone_editor_context(station), data, "tones.cfg", "abcdefgh");
  EXPECT_EQ(station.tones.current()->size(), 0u);
  EXPECT_FALSE(log.has_line("tone config has changed & will now be updated"));

  // The plain save reloads the tables before the call returns.
  receive_tones_json(tone_editor_context(station), data, "tones.cfg", "");
  ASSERT_EQ(station.tones.current()->size(), 1u) << log.text();
  EXPECT_EQ(station.tones.current()->set(0).description, "Engine 1");

  // Only the name "tones.cfg" itself reloads.
  receive_tones_json(tone_editor_context(station),
                     R"({"Tone2": {"Description": "E2", "Atone": 1, "Btone": 2}})", "./tones.cfg",
                     "");
  EXPECT_EQ(station.tones.current()->size(), 1u);
}

TEST_F(ToneEditor, RelativeNamesAreTakenFromTheWorkingDirectory) {
  std::filesystem::create_directories(dir / "lists");
  // A relative name resolves under dir, and an absolute path in another folder is used as given.
  receive_tones_json(tone_editor_context(station), R"({"Tone1": {"description": "x"}})",
                     "lists/a.cfg", "");
  EXPECT_EQ(dir.read("lists/a.cfg"), "[Tone1]\ndescription = x\n\n");
  test::TempDir other;
  receive_tones_json(tone_editor_context(station), R"({"Tone1": {"description": "y"}})",
                     (other / "b.cfg").string(), "");
  EXPECT_EQ(other.read("b.cfg"), "[Tone1]\ndescription = y\n\n");
}

}  // namespace
}  // namespace halvik
