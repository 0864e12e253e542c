#include "base/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/settings_file.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kMinimal =
    "[Section1]\n"
    "tone_offset = 0.0\n"
    "mp3_bitrate = 32k\n"
    "input_device_index = 1\n"
    "output_device_index = 2\n"
    "audio_threshold = 2.5\n";

class ConfigFile : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "config.cfg"; }
  void write(std::string_view text) const { dir_.write("config.cfg", text); }
  std::string text() const { return dir_.read("config.cfg"); }
  // Reads the minimal file with `lines` added to Section1.
  Config load_with(std::string_view lines) const {
    write(std::string(kMinimal) + std::string(lines));
    const ConfigLoad load = read_config(file());
    EXPECT_EQ(load.problem, std::nullopt);
    return load.config;
  }
  unsigned mode() const {
    struct stat st {};
    EXPECT_EQ(::stat(file().c_str(), &st), 0);
    return st.st_mode & 0777;
  }

  // The station's view of the file, which remembers what it read and wrote.
  halvik::ConfigFile& config_file() { return config_file_; }

  test::TempDir dir_;
  halvik::ConfigFile config_file_{dir_ / "config.cfg"};
};

Config minimal_config() {
  Config c;
  c.tone_offset = 0.0;
  c.mp3_bitrate = "32k";
  c.input_device_index = 1;
  c.output_device_index = 2;
  c.audio_threshold = Number(2LL);
  return c;
}

TEST_F(ConfigFile, MinimalFileTakesDefaultsAndFirstSaveWritesEveryManagedKey) {
  write(kMinimal);
  const ConfigLoad load = read_config(file());
  ASSERT_EQ(load.problem, std::nullopt);
  EXPECT_EQ(load.config, minimal_config());
  EXPECT_TRUE(load.config.update_interval.is_integer());

  config_file().write(load.config);
  EXPECT_EQ(text(),
            "[Section1]\n"
            "tone_offset = 0.0\n"
            "mp3_bitrate = 32k\n"
            "input_device_index = 1\n"
            "output_device_index = 2\n"
            "audio_threshold = 2\n"
            "kelo_api_key = \n"
            "email_user = \n"
            "email_from = \n"
            "email_pwd = \n"
            "email_server = \n"
            "email_port = 587\n"
            "email_security = STARTTLS\n"
            "email_authentication = 1\n"
            "email_priority = 3\n"
            "bcc = 0\n"
            "copy_from_email = 0\n"
            "update_interval = 60\n"
            "audio_channel = mono\n"
            "start_headless = 0\n"
            "allow_remote_access = 0\n"
            "gui_remote_access_port = 8080\n"
            "email_send_sequential = none\n"
            "upload_ftp_server = \n"
            "upload_ftp_port = 21\n"
            "upload_ftp_username = \n"
            "upload_ftp_password = \n"
            "upload_ftp_remote_path = \n"
            "upload_file_prefix = \n"
            "instance_id = none\n"
            "\n");

  // Read back, every value is the same; update_interval is now a number read from the file.
  const ConfigLoad again = read_config(file());
  ASSERT_EQ(again.problem, std::nullopt);
  EXPECT_FALSE(again.config.update_interval.is_integer());
  EXPECT_EQ(again.config.update_interval.as_double(), 60.0);
  config_file().write(again.config);
  EXPECT_THAT(text(), HasSubstr("\nupdate_interval = 60.0\n"));
}

TEST_F(ConfigFile, DerivesEmailSecurityFromThePort) {
  struct Case {
    const char* lines;
    long long port;
    const char* security;
  } cases[] = {
      {"", 587, "STARTTLS"},
      {"email_port = 587\n", 587, "STARTTLS"},
      {"email_port = 465\n", 465, "SSL"},
      {"email_port = 25\n", 25, "none"},
      {"email_port = 2525\n", 2525, "STARTTLS"},
      {"email_port = abc\n", 587, "STARTTLS"},
      {"email_port = 465\nemail_security = STARTTLS\n", 465, "STARTTLS"},
      {"email_port = 25\nemail_security = \n", 25, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    const Config config = load_with(c.lines);
    EXPECT_EQ(config.email_port, c.port);
    EXPECT_EQ(config.email_security, c.security);
  }
}

TEST_F(ConfigFile, AppliesTheReadingRulesOfSingleKeys) {
  struct Case {
    const char* lines;
    std::string Config::*member;
    const char* value;
  } cases[] = {
      {"instance_id = none\n", &Config::instance_id, ""},
      {"instance_id = None\n", &Config::instance_id, "None"},
      {"instance_id = Unit %%1\n", &Config::instance_id, "Unit %1"},
      {"instance_id = Unit %1\n", &Config::instance_id, ""},
      {"email_send_sequential = verizon\n", &Config::email_send_sequential, "Verizon"},
      {"email_send_sequential = VERIZON\n", &Config::email_send_sequential, "VERIZON"},
      {"email_send_sequential = all\n", &Config::email_send_sequential, "all"},
      {"email_user = a@b.c\n", &Config::email_from, "a@b.c"},
      {"email_user = a@b.c\nemail_from = x@y.z\n", &Config::email_from, "x@y.z"},
      {"email_pwd = c2VjcmV0\n", &Config::email_pwd, "secret"},
      {"email_pwd = c2Vj*cm V0\n", &Config::email_pwd, "secret"},  // outside the alphabet: skipped
      {"email_pwd = w7xiZXI=\n", &Config::email_pwd,
       "\xC3\xBC"
       "ber"},
      {"email_pwd = c2VjcmV\n", &Config::email_pwd, ""},  // not whole Base64
      {"email_pwd = /w==\n", &Config::email_pwd, ""},     // byte 0xFF: not UTF-8
      {"upload_ftp_password = c2VjcmV0\n", &Config::upload_ftp_password, "secret"},
      {"upload_ftp_password = ????\n", &Config::upload_ftp_password, ""},
      {"email_priority = 1\n", &Config::email_priority, "1"},
      {"Email_Server = Mail.Example.org\n", &Config::email_server, "Mail.Example.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(load_with(c.lines).*c.member, c.value);
  }
}

TEST_F(ConfigFile, RoundsTheAudioThresholdHalfToEven) {
  struct Case {
    const char* text;
    long long held;
  } cases[] = {{"2.5", 2},   {"3.5", 4}, {"0.4", 0}, {"0.5", 0},   {"1.5", 2},
               {"-2.5", -2}, {"2.6", 3}, {"7", 7},   {"1e3", 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(std::string("[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\ninput_device_index = 1\n"
                      "output_device_index = 2\naudio_threshold = ") +
          c.text + "\n");
    const ConfigLoad load = read_config(file());
    ASSERT_EQ(load.problem, std::nullopt);
    EXPECT_EQ(load.config.audio_threshold, Number(c.held));
  }
}

TEST_F(ConfigFile, ReportsARequiredKeyThatCannotBeRead) {
  struct Case {
    const char* text;  // nullptr: no file at all
    const char* problem;
  } cases[] = {
      {nullptr,
       "config.cfg: required key \"tone_offset\" in [Section1] is missing (the file does not "
       "exist)"},
      {"[Other]\n",
       "config.cfg: required key \"tone_offset\" in [Section1] is missing (the file has no "
       "[Section1])"},
      {"[Section1]\nmp3_bitrate = 32k\n",
       "config.cfg: required key \"tone_offset\" in [Section1] is missing"},
      {"[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\ninput_device_index = 1\n"
       "output_device_index = 2\naudio_threshold = loud\n",
       "config.cfg: required key \"audio_threshold\" in [Section1] is unreadable (not a number: "
       "\"loud\")"},
      {"[Section1]\ntone_offset = 0\nmp3_bitrate = 50%\n",
       "config.cfg: required key \"mp3_bitrate\" in [Section1] is unreadable (the \"%\" at "
       "position 3 is neither \"%%\" nor a \"%(name)s\" reference)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    std::filesystem::remove(file());
    if (c.text) write(c.text);
    EXPECT_EQ(read_config(file()).problem, c.problem);
  }
}

TEST_F(ConfigFile, AFileThatCannotBeReadIsNamedAsSuch) {
  std::filesystem::create_directory(file());
  EXPECT_EQ(read_config(file()).problem, "config.cfg cannot be read: it is a folder");
  std::filesystem::remove(file());

  write(kMinimal);
  std::filesystem::permissions(file(), std::filesystem::perms::none);
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file without read rights";
  EXPECT_EQ(read_config(file()).problem, "config.cfg cannot be read: Permission denied");
}

TEST_F(ConfigFile, AnUpdateIntervalOfNoTimeTakesTheDefaultWithALine) {
  test::CapturedLog log;
  for (const char* text : {"0", "-1.5", "soon"}) {
    SCOPED_TRACE(text);
    log.clear();
    const Config config = load_with(std::string("update_interval = ") + text + "\n");
    EXPECT_EQ(config.update_interval, Number(60LL));
    EXPECT_TRUE(log.has_line(std::string("config.cfg: update_interval \"") + text +
                             "\" is not a positive number of minutes; 60 is used"))
        << log.text();
  }
  log.clear();
  EXPECT_EQ(load_with("update_interval = 0.5\n").update_interval, Number(0.5));
  EXPECT_EQ(log.count("update_interval"), 0u);
}

TEST_F(ConfigFile, TheExitSaveNeverOverwritesAnOperatorsEdit) {
  test::CapturedLog log;
  write(kMinimal);
  Config config = config_file().read().config;
  config.bcc = 1;
  EXPECT_TRUE(config_file().write_at_exit(config));
  EXPECT_THAT(text(), HasSubstr("\nbcc = 1\n"));
  config.bcc = 2;
  config_file().write(config);  // a save by the station itself
  EXPECT_TRUE(config_file().write_at_exit(config));

  // Edited by hand while the station ran: the edit stays.
  std::string edited = text();
  edited.replace(edited.find("bcc = 2"), 7, "bcc = 7");
  write(edited);
  config.bcc = 3;
  EXPECT_FALSE(config_file().write_at_exit(config));
  EXPECT_EQ(text(), edited);
  EXPECT_TRUE(log.has_line(
      "config.cfg changed on disk since the station last read or saved it: the settings are "
      "not saved at exit, so those changes stay"));

  // A save that fails at exit is logged.
  write("[Other]\n");
  config_file().read();
  EXPECT_FALSE(config_file().write_at_exit(config));
  EXPECT_EQ(text(), "[Other]\n");
  EXPECT_EQ(log.count("config.cfg could not be saved at exit: "), 1u) << log.text();
}

TEST_F(ConfigFile, KeysAfterAMissingRequiredKeyStayUnread) {
  write(
      "[Section1]\ntone_offset = 0.5\nkeep_wav = 1\nbcc = 1\ninput_device_index = 7\n"
      "audio_threshold = 9\n");
  const ConfigLoad load = read_config(file());
  EXPECT_THAT(*load.problem, HasSubstr("\"mp3_bitrate\""));
  EXPECT_EQ(load.config.tone_offset, 0.5);
  EXPECT_EQ(load.config.bcc, 0);
  EXPECT_EQ(load.config.keep_wav, 0);
  EXPECT_EQ(load.config.input_device_index, 0);
}

TEST_F(ConfigFile, AFileThatFailsToReadGivesNoValues) {
  write(std::string(kMinimal) + "kelo_api_key = k\nKELO_API_KEY = k\n");
  const ConfigLoad load = read_config(file());
  ASSERT_TRUE(load.problem);
  EXPECT_THAT(*load.problem, HasSubstr("config.cfg: "));
  EXPECT_THAT(*load.problem, HasSubstr("line 8"));
  EXPECT_THAT(*load.problem, HasSubstr("\"kelo_api_key\" occurs twice"));
  EXPECT_EQ(load.config, Config());
}

TEST_F(ConfigFile, SaveStoresLowerCaseKeysInPlaceAndCarriesOverTheRest) {
  write(
      "# a comment\n"
      "[DEFAULT]\n"
      "email_port = 25\n"
      "[Section1]\n"
      "Email_Port = 465\n"
      "keep_wav = 1\n"
      "custom = %(keep_wav)s%%\n"
      "tone_offset = 0.0\n"
      "mp3_bitrate = 32k\n"
      "input_device_index = 1\n"
      "output_device_index = 2\n"
      "audio_threshold = 3\n"
      "[Extra]\n"
      "note = multi\n"
      "  line\n");
  ConfigLoad load = read_config(file());
  ASSERT_EQ(load.problem, std::nullopt);
  EXPECT_EQ(load.config.email_port, 465);
  EXPECT_EQ(load.config.keep_wav, 1);
  load.config.keep_wav = 0;  // never stored
  config_file().write(load.config);
  config_file().write(load.config);

  const std::string saved = text();
  EXPECT_EQ(saved.find('#'), std::string::npos);
  EXPECT_EQ(saved.rfind("[DEFAULT]\nemail_port = 25\n\n[Section1]\nemail_port = 465\nkeep_wav = "
                        "1\ncustom = %(keep_wav)s%%\ntone_offset = 0.0\n",
                        0),
            0u)
      << saved;
  EXPECT_THAT(saved, Not(HasSubstr("Email_Port")));
  EXPECT_THAT(saved, HasSubstr("\n\n[Extra]\nnote = multi\n\tline\n\n"));
  const SettingsFile reread = SettingsFile::read(file());
  EXPECT_EQ(reread.entries("Section1").size(), 31u);  // 29 managed keys, keep_wav and custom
}

TEST_F(ConfigFile, DefaultSectionSuppliesAPortThatIsSavedIntoSection1) {
  write(std::string("[DEFAULT]\nemail_port = 25\n") + kMinimal);
  const ConfigLoad load = read_config(file());
  ASSERT_EQ(load.problem, std::nullopt);
  EXPECT_EQ(load.config.email_port, 25);
  EXPECT_EQ(load.config.email_security, "none");

  const auto shown = nlohmann::json::parse(send_config_json(file(), {}, {}));
  EXPECT_FALSE(shown.contains("DEFAULT"));
  EXPECT_FALSE(shown["Section1"].contains("email_port"));

  config_file().write(load.config);
  EXPECT_EQ(text().rfind("[DEFAULT]\nemail_port = 25\n\n[Section1]\n", 0), 0u);
  EXPECT_EQ(SettingsFile::read(file()).entries("Section1")[10],
            (std::pair<std::string, std::string>("email_port", "25")));
}

TEST_F(ConfigFile, SavesTheTextFormsOfTheValuesHeld) {
  write(kMinimal);
  Config c = minimal_config();
  c.email_pwd = "s\xC3\xA9same";
  c.upload_ftp_password = "ab";
  c.instance_id = "Unit 7";
  c.tone_offset = -0.012;
  c.update_interval = Number(0.05);
  c.audio_threshold = Number(1e-05);
  c.email_send_sequential = "Verizon";
  config_file().write(c);
  const SettingsFile saved = SettingsFile::read(file());
  struct Case {
    const char* key;
    const char* text;
  } cases[] = {
      {"email_pwd", "c8Opc2FtZQ=="},
      {"upload_ftp_password", "YWI="},
      {"instance_id", "Unit 7"},
      {"tone_offset", "-0.012"},
      {"update_interval", "0.05"},
      {"audio_threshold", "1e-05"},
      {"email_send_sequential", "Verizon"},
  };
  for (const auto& k : cases) EXPECT_EQ(saved.raw("Section1", k.key), k.text) << k.key;

  const ConfigLoad load = read_config(file());
  EXPECT_EQ(load.config.email_pwd, c.email_pwd);
  EXPECT_EQ(load.config.upload_ftp_password, "ab");
}

TEST_F(ConfigFile, BadPasswordIsHeldAndSavedEmpty) {
  const Config config = load_with("email_pwd = not*base64\n");
  EXPECT_EQ(config.email_pwd, "");
  config_file().write(config);
  EXPECT_THAT(text(), HasSubstr("\nemail_pwd = \n"));
}

TEST_F(ConfigFile, PercentSignsRoundTrip) {
  // "%" is the expansion sign of the dialect: held as "%", stored as "%%".
  Config config = load_with("instance_id = Unit %%1\n");
  ASSERT_EQ(config.instance_id, "Unit %1");
  config.email_priority = "100%";
  config.email_pwd = "p%ss";
  for (int i = 0; i < 2; ++i) {
    config_file().write(config);
    EXPECT_THAT(text(), HasSubstr("\ninstance_id = Unit %%1\n"));
    const ConfigLoad again = read_config(file());
    ASSERT_EQ(again.problem, std::nullopt);
    EXPECT_EQ(again.config.instance_id, "Unit %1");
    EXPECT_EQ(again.config.email_priority, "100%");
    EXPECT_EQ(again.config.email_pwd, "p%ss");
    config = again.config;
  }
}

TEST_F(ConfigFile, FailingSaveLeavesTheFileAsItWas) {
  write(kMinimal);
  Config config = minimal_config();
  config.audio_channel = "\xff";  // not UTF-8: could not be read back
  for (int i = 0; i < 2; ++i) {
    try {
      config_file().write(config);
      ADD_FAILURE() << "saved";
    } catch (const SettingsError& e) {
      EXPECT_THAT(e.what(), HasSubstr("config.cfg: cannot store [Section1] audio_channel"));
    }
    EXPECT_EQ(text(), kMinimal);
  }

  write(std::string(kMinimal) + "bcc = 1\nbcc = 2\n");  // fails to read afresh
  EXPECT_THROW(config_file().write(minimal_config()), SettingsError);
  EXPECT_EQ(text(), std::string(kMinimal) + "bcc = 1\nbcc = 2\n");

  write("[Other]\nk = v\n");  // no Section1
  EXPECT_THROW(config_file().write(minimal_config()), SettingsError);
  EXPECT_EQ(text(), "[Other]\nk = v\n");

  std::filesystem::remove(file());  // the station never creates config.cfg
  EXPECT_THROW(config_file().write(minimal_config()), SettingsError);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(ConfigFile, SavedFileIsForItsOwnerOnly) {
  write(kMinimal);
  ::chmod(file().c_str(), 0644);
  config_file().write(minimal_config());
  EXPECT_EQ(mode(), 0600u);
  config_file().write(minimal_config());
  EXPECT_EQ(mode(), 0600u);
}

TEST_F(ConfigFile, OverlappingSavesEachLeaveAWholeFile) {
  write(kMinimal);
  constexpr int kThreads = 4;
  constexpr int kSaves = 25;
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done) {
      try {
        const SettingsFile seen = SettingsFile::read(file());
        if (!seen.has_section("Section1")) ++bad_reads;
      } catch (const SettingsError&) {
        ++bad_reads;
      }
    }
  });
  std::vector<std::thread> savers;
  for (int t = 0; t < kThreads; ++t) {
    savers.emplace_back([&, t] {
      Config c = minimal_config();
      c.instance_id = "saver " + std::to_string(t);
      c.kelo_api_key = std::string(2000 + t, 'k');
      for (int i = 0; i < kSaves; ++i) config_file().write(c);
    });
  }
  for (auto& s : savers) s.join();
  done = true;
  reader.join();

  EXPECT_EQ(bad_reads, 0);
  const ConfigLoad load = read_config(file());
  ASSERT_EQ(load.problem, std::nullopt);
  EXPECT_THAT(load.config.instance_id, ::testing::StartsWith("saver "));
  const int saver = load.config.instance_id.back() - '0';
  EXPECT_EQ(load.config.kelo_api_key, std::string(2000 + saver, 'k'));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(ConfigFile, SendsTheRawViewWithTheDeviceLists) {
  write(
      "[DEFAULT]\nd = 1\n"
      "[Section1]\nEmail_Pwd = c2VjcmV0\nname = 50%% %(d)s\nmulti = a\n  b\n"
      "[Tone1]\nAtone = 1000\n");
  const std::string sent = send_config_json(file(), {"pulse", "default"}, {"Speakers"});
  EXPECT_EQ(sent, R"({"Section1":{"email_pwd":"c2VjcmV0","name":"50%% %(d)s","multi":"a\nb",)"
                  R"("Input Devices":["pulse","default"],"Output Devices":["Speakers"]},)"
                  R"("Tone1":{"atone":"1000"}})");

  write("[Tone1]\n");
  EXPECT_THROW(send_config_json(file(), {}, {}), SettingsError);
  write("[Section1]\n[Section1]\n");
  EXPECT_THROW(send_config_json(file(), {}, {}), SettingsError);
}

// A GUI message with every field, as the configuration page sends it.
nlohmann::json full_message() {
  return {{"Section1",
           {{"kelo_api_key", "key"},
            {"email_user", "user@example.org"},
            {"email_from", "from@example.org"},
            {"email_pwd", "c2VjcmV0"},
            {"email_server", "mail.example.org"},
            {"email_port", "465"},
            {"email_security", "SSL"},
            {"email_authentication", 1},
            {"tone_offset", "-0.012"},
            {"email_priority", "1"},
            {"mp3_bitrate", "64k"},
            {"bcc", 0},
            {"copy_from_email", "1"},
            {"update_interval", 30},
            {"audio_channel", "left"},
            {"start_headless", 0},
            {"allow_remote_access", 0},
            {"gui_remote_access_port", 8081},
            {"email_send_sequential", "verizon"},
            {"upload_ftp_server", "ftp.example.org"},
            {"upload_ftp_port", "21"},
            {"upload_ftp_username", "up"},
            {"upload_ftp_password", "cMOkc3M="},
            {"upload_ftp_remote_path", "/rec"},
            {"upload_file_prefix", "st1_"},
            {"instance_id", "none"},
            {"Input Devices", {"pulse"}},
            {"keep_wav", 1},
            {"audio_threshold", 99}}},
          {"Other", 1}};
}

TEST(ReceiveConfig, TakesEveryFieldWithItsConversion) {
  Config before = minimal_config();
  before.instance_id = "old";
  SettingsStore store(before);
  receive_config_fields(store, full_message().dump());
  Config expected = before;
  expected.kelo_api_key = "key";
  expected.email_user = "user@example.org";
  expected.email_from = "from@example.org";
  expected.email_pwd = "secret";
  expected.email_server = "mail.example.org";
  expected.email_port = 465;
  expected.email_security = "SSL";
  expected.email_authentication = 1;
  expected.tone_offset = -0.012;
  expected.email_priority = "1";
  expected.mp3_bitrate = "64k";
  expected.copy_from_email = 1;
  expected.update_interval = Number(30.0);
  expected.audio_channel = "left";
  expected.gui_remote_access_port = 8081;
  expected.email_send_sequential = "verizon";  // taken as sent
  expected.upload_ftp_server = "ftp.example.org";
  expected.upload_ftp_port = 21;
  expected.upload_ftp_username = "up";
  expected.upload_ftp_password = "p\xC3\xA4ss";
  expected.upload_ftp_remote_path = "/rec";
  expected.upload_file_prefix = "st1_";
  expected.instance_id = "";
  EXPECT_EQ(*store.get(), expected);  // keep_wav, audio_threshold, devices untouched
}

TEST(ReceiveConfig, ConvertsSingleValues) {
  struct Case {
    const char* field;
    nlohmann::json value;
    std::function<bool(const Config&)> holds;
  } cases[] = {
      {"kelo_api_key", 123, [](const Config& c) { return c.kelo_api_key == "123"; }},
      {"kelo_api_key", 1.5, [](const Config& c) { return c.kelo_api_key == "1.5"; }},
      {"kelo_api_key", 60.0, [](const Config& c) { return c.kelo_api_key == "60.0"; }},
      {"email_pwd", "", [](const Config& c) { return c.email_pwd.empty(); }},
      {"email_port", 587.9, [](const Config& c) { return c.email_port == 587; }},
      {"email_port", -2.5, [](const Config& c) { return c.email_port == -2; }},
      {"email_port", " 25 ", [](const Config& c) { return c.email_port == 25; }},
      {"upload_ftp_port", 22, [](const Config& c) { return c.upload_ftp_port == 22; }},
      {"tone_offset", 0, [](const Config& c) { return c.tone_offset == 0.0; }},
      {"tone_offset", "1e-05", [](const Config& c) { return c.tone_offset == 1e-05; }},
      {"update_interval", "15", [](const Config& c) { return c.update_interval == Number(15.0); }},
      {"instance_id", "Unit 7", [](const Config& c) { return c.instance_id == "Unit 7"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.value.dump());
    auto message = full_message();
    message["Section1"][c.field] = c.value;
    SettingsStore store(minimal_config());
    receive_config_fields(store, message.dump());
    EXPECT_TRUE(c.holds(*store.get()));
  }
}

TEST(ReceiveConfig, StopsAtTheFirstFieldThatDoesNotConvert) {
  struct Case {
    const char* field;
    nlohmann::json value;  // null json with `drop`: the field is left out
    bool drop;
    const char* mentions;
  } cases[] = {
      {"email_port", "abc", false, "not an integer"},
      {"email_port", nullptr, true, "missing"},
      {"email_port", true, false, "not boolean"},
      {"email_port", nullptr, false, "not null"},
      {"email_port", "1.5", false, "not an integer"},
      {"email_port", 1e300, false, "out of range"},
      {"tone_offset", "nan", false, "not a number"},
      {"tone_offset", nlohmann::json::array(), false, "not array"},
      {"kelo_api_key", nlohmann::json::object(), false, "not object"},
      {"email_security", 1, false, "expected a string"},
      {"mp3_bitrate", 64, false, "expected a string"},
      {"instance_id", 7, false, "expected a string"},
      {"email_pwd", "c2VjcmV", false, "not Base64 of UTF-8 text"},
      {"upload_ftp_password", "/w==", false, "not Base64 of UTF-8 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.value.dump());
    auto message = full_message();
    if (c.drop) {
      message["Section1"].erase(c.field);
    } else {
      message["Section1"][c.field] = c.value;
    }
    SettingsStore store(minimal_config());
    try {
      receive_config_fields(store, message.dump());
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(std::string("\"") + c.field + "\""));
      EXPECT_THAT(e.what(), HasSubstr(c.mentions));
      EXPECT_THAT(e.what(), Not(HasSubstr("c2VjcmV")));  // passwords never shown
    }
  }
}

TEST(ReceiveConfig, FieldsBeforeAFailureStayInEffect) {
  auto message = full_message();
  message["Section1"]["email_port"] = "abc";
  SettingsStore store(minimal_config());
  EXPECT_THROW(receive_config_fields(store, message.dump()), std::invalid_argument);
  const auto held = store.get();
  EXPECT_EQ(held->kelo_api_key, "key");
  EXPECT_EQ(held->email_user, "user@example.org");
  EXPECT_EQ(held->email_from, "from@example.org");
  EXPECT_EQ(held->email_pwd, "secret");
  EXPECT_EQ(held->email_server, "mail.example.org");
  EXPECT_EQ(held->email_port, 587);
  EXPECT_EQ(held->email_security, "STARTTLS");
}

TEST(ReceiveConfig, RefusesDataWithoutSection1BeforeAnyChange) {
  for (const char* data : {"not json", "[]", "{}", R"({"Section1": 5})", R"({"section1": {}})",
                           R"({"Section1": {"email_port": 645e99999}})"}) {
    SCOPED_TRACE(data);
    SettingsStore store(minimal_config());
    EXPECT_THROW(receive_config_fields(store, data), std::invalid_argument);
    EXPECT_EQ(*store.get(), minimal_config());
  }
}

TEST(ReceiveConfig, ReceivedValuesSurviveASaveAndARead) {
  test::TempDir dir;
  dir.write("config.cfg", kMinimal);
  SettingsStore store(minimal_config());
  receive_config_fields(store, full_message().dump());
  halvik::ConfigFile(dir / "config.cfg").write(*store.get());
  const ConfigLoad load = read_config(dir / "config.cfg");
  ASSERT_EQ(load.problem, std::nullopt);
  Config expected = *store.get();
  expected.email_send_sequential = "Verizon";  // the reading rule applies at the next start
  EXPECT_EQ(load.config, expected);
}

TEST(SettingsStoreTest, ReadersSeeWholeValuesDuringUpdates) {
  SettingsStore store(minimal_config());
  const std::string a(4096, 'a');
  const std::string b(8192, 'b');
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        const auto held = store.get();
        const std::string& key = held->kelo_api_key;
        if (!key.empty() && key != a && key != b) ++torn;
        // One update changes both together: a snapshot never mixes them.
        if (!key.empty() && (key == a) != (held->email_user == "a")) ++torn;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    store.update([&](Config& c) {
      const bool first = i % 2 == 0;
      c.kelo_api_key = first ? a : b;
      c.email_user = first ? "a" : "b";
    });
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace halvik
