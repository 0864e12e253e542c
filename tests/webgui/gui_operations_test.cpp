// The operations pages call, without a browser: results, log lines and the
// edge cases an operator meets.
#include "webgui/gui_operations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/config.h"
#include "base/local_time.h"
#include "base/settings_file.h"
#include "detect/tone_loader.h"
#include "notify/outbox.h"
#include "station/detection_stream.h"
#include "station/device_operations.h"
#include "station/station.h"
#include "station/tone_reload.h"
#include "support/captured_log.h"
#include "support/fake_audio.h"
#include "support/temp_dir.h"
#include "support/time_zone.h"
#include "tonesource/tone_editor.h"
#include "webgui/main_loop_tasks.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeCard;
using test::FakeCardBackend;
using test::FakeClock;

// A card whose device 4 ("Broken") cannot be opened.
class PickyBackend : public AudioBackend {
 public:
  // Wraps a FakeCardBackend and reads the station's selected input device at each open, so the
  // refusal follows whatever device the station has switched to.
  PickyBackend(Station& station, FakeCard& card) : station_(station), inner_(card) {}
  std::unique_ptr<AudioInput> open_input(int channels) override {
    // Device 4 is "Broken", the fifth entry of the list SetUp hands to select_audio_devices,
    // counting from 0.
    if (station_.devices.input_device == 4) throw AudioError("Invalid device");
    return inner_.open_input(channels);
  }

 private:
  Station& station_;
  FakeCardBackend inner_;
};

// Each test gets a station in a fresh temporary folder with the example config.cfg, five fake
// devices, an audio stream running on the picky backend, and the GUI operations registered. The
// exit and reload_tones hooks only count their calls.
struct GuiOperationsFixture : ::testing::Test {
  test::TempDir dir;
  FakeClock clock;
  Station station{dir.path(), clock};
  FakeCard card{clock};
  test::CapturedLog log;
  GuiOperationTable table;
  int reloads = 0;
  int exits = 0;

  void SetUp() override {
    // config.cfg is copied into the test folder, so saves change only the copy that saved() reads
    // back.
    fs::copy_file(fs::path(HALVIK_SOURCE_DIR) / "examples/config.cfg", dir / "config.cfg");
    fs::create_directory(dir / "audio");
    station.version = "Halvik";
    station.log = log.logger();
    station.settings.replace(read_config(dir / "config.cfg").config);
    ASSERT_EQ(select_audio_devices(station,
                                   [] {
                                     // The two numbers act as input and output channel counts: the
                                     // slider's input list later holds Mic, pulse, USB and Broken,
                                     // and its output list Speakers, pulse and USB.
                                     return std::vector<DeviceInfo>{{"Mic", 2, 0},
                                                                    {"Speakers", 0, 2},
                                                                    {"pulse", 2, 2},
                                                                    {"USB", 1, 1},
                                                                    {"Broken", 2, 0}};
                                   }),
              AudioFailure::none);
    // The backend is swapped in after device selection, so only stream openings meet the refusal
    // of device 4.
    station.audio = std::make_unique<PickyBackend>(station, card);
    ASSERT_TRUE(start_audio_stream(station));
    GuiContext context;
    context.exit = [this] { ++exits; };
    context.reload_tones = [this] { ++reloads; };
    register_gui_operations(table, station, context);
    // The log is cleared so each test sees only its own lines, not those of set-up.
    log.clear();
  }

  // Arguments default to an empty JSON array, which is how a call with no arguments is made.
  json call(const std::string& name, json args = json::array()) { return table.call(name, args); }
  // A receiver of receivers.cfg, as the station made it at start-up.
  Receiver& add_receiver(const std::string& name, const std::string& input,
                         const std::string& channel = "mono") {
    ReceiverConfig config;
    config.name = name;
    config.input.text = input;
    config.channel = channel;
    // Each receiver starts at the clock's current time. The returned reference stays valid as more
    // are added because receivers holds unique_ptrs.
    station.receivers.push_back(std::make_unique<Receiver>(config, station.clock.now()));
    return *station.receivers.back();
  }
  std::string saved(const std::string& key) {
    // Reads the key from Section1 of the config.cfg on disk, so a check sees what was saved, not
    // what is held in memory.
    return SettingsFile::parse(dir.read("config.cfg")).get("Section1", key);
  }
};

TEST_F(GuiOperationsFixture, EveryOperationOfThePagesIsRegistered) {
  std::vector<std::string> expected = {"drop_delivery",
                                       "exit",
                                       "mail",
                                       "pass_freq",
                                       "pass_max_audio_level",
                                       "pass_squelch_slider_level",
                                       "receive_config_json",
                                       "receive_tones_json",
                                       "reset_tones",
                                       "retry_delivery",
                                       "send_audio_files",
                                       "send_config_json",
                                       "send_deliveries",
                                       "send_deliveries_pending",
                                       "send_health",
                                       "send_log_data",
                                       "send_log_file",
                                       "send_log_files",
                                       "send_log_lines",
                                       "send_receivers",
                                       "send_recent_pages",
                                       "send_station_notices",
                                       "send_tone_sets",
                                       "send_tones_json",
                                       "send_version",
                                       "test_func",
                                       "update_audio_input_device",
                                       "update_audio_output_device",
                                       "update_squelch_slider_level"};
  // table.names() must equal this sorted list exactly, so adding or removing an operation means
  // changing the list.
  EXPECT_EQ(table.names(), expected);
}

// pass_freq answers a number, while pass_max_audio_level answers the level as a string.
TEST_F(GuiOperationsFixture, LevelAndFrequencyAreZeroBeforeTheFirstBlockAndKeptAfterwards) {
  EXPECT_EQ(call("pass_freq"), json(0.0));
  EXPECT_EQ(call("pass_max_audio_level"), json("0"));
  station.freq = 1234.5;
  station.max_audio_level = 32768;
  EXPECT_EQ(call("pass_freq"), json(1234.5));
  EXPECT_EQ(call("pass_max_audio_level"), json("32768"));
  // A quiet block changes the level, not the frequency of the last loud one.
  station.max_audio_level = 12;
  EXPECT_EQ(call("pass_freq"), json(1234.5));
  EXPECT_EQ(call("pass_max_audio_level"), json("12"));
}

TEST_F(GuiOperationsFixture, TheStationPageGetsEachReceiverAsItStands) {
  EXPECT_EQ(call("send_receivers"), json::array()) << "a station of one input has none";
  Receiver& county = add_receiver("County", "file:/srv/radio.wav", "left");
  Receiver& dongle = add_receiver("Dongle", "stdin:22050");
  dongle.config.audio_threshold = 2500;
  county.level = 4100;
  county.freq = 853.25;
  dongle.lost = true;
  // Neither level nor frequency is set on Dongle, so both report 0. County's threshold of 1000.0
  // matches the station's audio_threshold, which the slider test reports as "1000"; Dongle reports
  // its own setting of 2500.
  EXPECT_EQ(call("send_receivers"), json::parse(R"([
      {"name": "County", "input": "file:/srv/radio.wav", "channel": "left", "level": 4100,
       "frequency": 853.25, "lost": false, "threshold": 1000.0},
      {"name": "Dongle", "input": "stdin:22050", "channel": "mono", "level": 0,
       "frequency": 0.0, "lost": true, "threshold": 2500.0}])"));
  // The values are read at each call, not kept from the first.
  dongle.lost = false;
  dongle.level = 7;
  EXPECT_EQ(call("send_receivers")[1]["lost"], false);
  EXPECT_EQ(call("send_receivers")[1]["level"], 7);
}

// With no argument or a null one, the station's own values answer. A name picks that receiver's
// values and is matched regardless of case, as "MUTUAL AID" shows.
TEST_F(GuiOperationsFixture, LevelAndFrequencyOfAReceiverAreAskedForByItsName) {
  station.freq = 1500;
  station.max_audio_level = 900;
  Receiver& county = add_receiver("County", "0", "left");
  Receiver& mutual = add_receiver("Mutual aid", "0", "right");
  county.freq = 853.2;
  county.level = 4000;
  mutual.freq = 1200;
  mutual.level = 31000;
  struct Case {
    json args;
    json freq;
    json level;
  };
  for (const Case& c :
       {Case{json::array(), 1500.0, "900"}, Case{json::array({nullptr}), 1500.0, "900"},
        Case{json::array({"County"}), 853.2, "4000"},
        Case{json::array({"Mutual aid"}), 1200.0, "31000"},
        Case{json::array({"MUTUAL AID"}), 1200.0, "31000"}}) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call("pass_freq", c.args), c.freq);
    EXPECT_EQ(call("pass_max_audio_level", c.args), c.level);
  }
  for (const char* operation : {"pass_freq", "pass_max_audio_level"}) {
    SCOPED_TRACE(operation);
    // "Mutual" only begins a receiver's name, and a prefix is not a match.
    try {
      call(operation, {"Mutual"});
      ADD_FAILURE() << "an unknown receiver is refused";
    } catch (const GuiCallError& e) {
      EXPECT_STREQ(e.what(), "no receiver called Mutual");
    }
    // A number is not taken as a name and is refused too.
    EXPECT_THROW(call(operation, {2}), GuiCallError);
  }
  station.receivers.clear();
  // Once the receivers are cleared, a name that matched before is refused.
  EXPECT_THROW(call("pass_freq", {"County"}), GuiCallError) << "no receivers: no name is known";
}

// The second element is the instance id followed by " Port " and the port, so an empty id leaves a
// leading space. The third becomes true once kelo_api_key is set.
TEST_F(GuiOperationsFixture, VersionNamesTheStationPortAndWhetherKeloIsSetUp) {
  station.settings.update([](Config& c) { c.gui_remote_access_port = 8081; });
  EXPECT_EQ(call("send_version"), json::array({"Halvik", " Port 8081", false}));
  station.settings.update([](Config& c) {
    c.instance_id = "Unit 5";
    c.kelo_api_key = "k";
  });
  EXPECT_EQ(call("send_version"), json::array({"Halvik", "Unit 5 Port 8081", true}));
}

// A notice stays with the station and comes back at each call, so a page that opens after the
// notice was added still gets it.
TEST_F(GuiOperationsFixture, StandingNoticesReachAPageThatOpensLater) {
  EXPECT_EQ(call("send_station_notices"), json::array());
  station.add_notice("the folder audio cannot be written");
  EXPECT_EQ(call("send_station_notices"), json::array({"the folder audio cannot be written"}));
}

TEST_F(GuiOperationsFixture, TheHealthConditionsInForceReachTheStationPage) {
  EXPECT_EQ(call("send_health"), json::array());
  HealthSettings health;
  health.quiet_days = 1;
  // With quiet_days set to 1, a tick two days after the start raises the no_pages condition, which
  // names no tone set and no receiver.
  station.health.tick(health, station.clock.now() + 2 * 86400);
  EXPECT_EQ(
      call("send_health"),
      json::parse(R"([{"condition":"no_pages","tone_set":"","receiver":"","text":"no pages"}])"));
  // A receiver's condition names it.
  ReceiverConfig scanner;
  scanner.name = "Scanner";
  auto receiver = std::make_unique<Receiver>(scanner, station.clock.now());
  health.input_lost_seconds = 30;
  // The input is reported absent at the start, and a tick 60 seconds later passes the 30-second
  // limit. The receiver's input_lost condition then follows the station's condition, at index 1.
  receiver->health.on_input(health, station.clock.now(), false);
  receiver->health.tick(health, station.clock.now() + 60);
  station.receivers.push_back(std::move(receiver));
  EXPECT_EQ(call("send_health")[1],
            json::parse(R"({"condition":"input_lost","tone_set":"","receiver":"Scanner",
                            "text":"input lost on receiver Scanner"})"));
}

TEST_F(GuiOperationsFixture, TheSquelchLevelIsHeldAsSentAndSaved) {
  // The answer holds the threshold text, the input names, the output names, and the chosen input
  // and output names. The log gets the outputs as a map of device index to name, and the chosen
  // name.
  json slider = call("pass_squelch_slider_level");
  EXPECT_EQ(slider[0], "1000");
  EXPECT_EQ(slider[1], json::array({"Mic", "pulse", "USB", "Broken"}));
  EXPECT_EQ(slider[2], json::array({"Speakers", "pulse", "USB"}));
  EXPECT_EQ(slider[3], "pulse");
  EXPECT_EQ(slider[4], "pulse");
  EXPECT_TRUE(log.has_line("{1: Speakers, 2: pulse, 3: USB}")) << log.text();
  EXPECT_TRUE(log.has_line("pulse")) << log.text();

  // Each value is held as the text it was sent in: 2.5 stays "2.5", and the integers 0 and 700 get
  // no decimal point, both in memory and in config.cfg.
  for (auto [sent, text] : {std::pair<json, std::string>{2.5, "2.5"}, {0, "0"}, {700, "700"}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(call("update_squelch_slider_level", {sent}), json());
    EXPECT_EQ(station.settings.get()->audio_threshold.text(), text);
    EXPECT_EQ(saved("audio_threshold"), text);
    EXPECT_EQ(call("pass_squelch_slider_level")[0], text);
  }
  // Text that is not a number is refused, and so is a call with no argument.
  EXPECT_THROW(call("update_squelch_slider_level", {"loud"}), GuiCallError);
  EXPECT_THROW(call("update_squelch_slider_level"), GuiCallError);
}

TEST_F(GuiOperationsFixture, AThresholdThatCannotBeSavedIsStillInEffect) {
  // Without a Section1, config.cfg cannot take the new value, so the save throws; the threshold is
  // still changed in memory.
  dir.write("config.cfg", "no section here\n");
  EXPECT_ANY_THROW(call("update_squelch_slider_level", {3000}));
  EXPECT_EQ(station.settings.get()->audio_threshold.text(), "3000");
}

TEST_F(GuiOperationsFixture, TheSliderFailsForADeviceOutsideTheList) {
  // Index 1 is Speakers, which has no input channels, so it is not in the input list and the call
  // throws.
  station.settings.update([](Config& c) { c.input_device_index = 1; });  // Speakers: no input
  EXPECT_ANY_THROW(call("pass_squelch_slider_level"));
  // A station of receivers needs no card of its own: the threshold still comes.
  ReceiverConfig dongle;
  dongle.name = "Dongle";
  station.receivers.push_back(std::make_unique<Receiver>(dongle, station.clock.now()));
  // With the index maps cleared there is no device name to report; because a receiver is present,
  // the call still answers, with empty device names.
  station.devices.inv_input_device_indices.clear();
  station.devices.inv_output_device_indices.clear();
  const json slider = call("pass_squelch_slider_level");
  EXPECT_EQ(slider[0], station.settings.get()->audio_threshold.text());
  EXPECT_EQ(slider[3], "");
  EXPECT_EQ(slider[4], "");
}

TEST_F(GuiOperationsFixture, RecordingsAreListedByName) {
  // send_audio_files answers JSON text rather than an array, so the text is parsed before
  // comparing. Subfolders are listed too, and the order is not fixed, hence the sort.
  EXPECT_EQ(call("send_audio_files"), json("[]"));
  dir.write("audio/a.mp3", "x");
  fs::create_directory(dir / "audio/sub");
  json names = json::parse(call("send_audio_files").get<std::string>());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, json::array({"a.mp3", "sub"}));
  fs::remove_all(dir / "audio");
  // With the audio folder gone, the listing throws.
  EXPECT_ANY_THROW(call("send_audio_files"));
}

TEST_F(GuiOperationsFixture, TestFuncLogsOneLineAndReturnsNothing) {
  // The one argument is logged as compact JSON when it is an object or array, and as bare text
  // when it is a string.
  EXPECT_EQ(call("test_func", {{{"a", 1}, {"b", "x"}}}), json());
  EXPECT_EQ(call("test_func", {"plain text"}), json());
  EXPECT_EQ(call("test_func", {json::array({1, 2.5})}), json());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{R"({"a":1,"b":"x"})", "plain text", "[1,2.5]"}));
}

TEST_F(GuiOperationsFixture, TheLogIsTheCurrentLogFile) {
  // print writes to the current log file, which send_log_data returns as text.
  print("a line for the GUI");
  EXPECT_NE(call("send_log_data").get<std::string>().find("a line for the GUI\n"),
            std::string::npos);
}

TEST_F(GuiOperationsFixture, TheLogPageReadsOnlyNewLinesEachWithItsTime) {
  // The argument is the number of the last line already seen; the answer holds lines, next and
  // missed.
  const json before = call("send_log_lines", {0});
  print("a line for the GUI");
  print("Traceback (most recent call last):\n  in alert\nboom");
  // Asking from before["next"] - 1 returns the lines written since, four in all: one from the
  // first print and three from the multi-line print. Each entry holds the time at index 1 and the
  // text at index 2.
  const json news = call("send_log_lines", {before["next"].get<long long>() - 1});
  ASSERT_EQ(news["lines"].size(), 4u) << news.dump();
  EXPECT_EQ(news["lines"][0][2], "a line for the GUI");
  EXPECT_EQ(news["lines"][3][2], "boom");
  EXPECT_TRUE(std::regex_match(news["lines"][0][1].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << news["lines"][0][1];
  EXPECT_EQ(news["missed"], 0);
  // next advances by one per line, here 4, and asking again from the new next - 1 returns an empty
  // list.
  EXPECT_EQ(news["next"], before["next"].get<long long>() + 4);
  EXPECT_EQ(call("send_log_lines", {news["next"].get<long long>() - 1})["lines"], json::array());
  // A position that is not a number is refused.
  EXPECT_THROW(call("send_log_lines", {"all"}), GuiCallError);
}

TEST_F(GuiOperationsFixture, TheLogPageOpensLogFilesOfEarlierDaysAndNothingElse) {
  fs::create_directory(dir / "logfiles");
  dir.write("logfiles/log_2021-03-03_08_00_00_000000.txt", "monday 1\nmonday 2\n");
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "tuesday line " + std::to_string(i) + "\n";
  dir.write("logfiles/log_2021-03-04_08_00_00_000000.txt", big);
  dir.write("logfiles/heartbeat.txt", "1");
  // Only names of the log_ form are listed, heartbeat.txt being left out. They come newest first
  // by name, each with its size in bytes; the older file holds 18.
  EXPECT_EQ(call("send_log_files"),
            json::parse(R"([["log_2021-03-04_08_00_00_000000.txt", )" + std::to_string(big.size()) +
                        R"(], ["log_2021-03-03_08_00_00_000000.txt", 18]])"));

  EXPECT_EQ(call("send_log_file", {"log_2021-03-03_08_00_00_000000.txt"})["text"],
            "monday 1\nmonday 2\n");
  // A large file comes in pieces from its end, each beginning with a whole line.
  const json last = call("send_log_file", {"log_2021-03-04_08_00_00_000000.txt"});
  const std::string text = last["text"];
  EXPECT_LE(text.size(), 256u * 1024);
  EXPECT_EQ(text.rfind("tuesday line 19999\n"), text.size() - 19);
  EXPECT_EQ(text.rfind("tuesday line ", 0), 0u);
  // start is the byte offset of the piece in the file, so start plus the piece's length reaches
  // the file's size.
  EXPECT_EQ(last["start"].get<size_t>() + text.size(), big.size());
  // Passing start back asks for the piece that ends just before it.
  const json earlier = call("send_log_file", {"log_2021-03-04_08_00_00_000000.txt", last["start"]});
  EXPECT_EQ(earlier["start"].get<size_t>() + earlier["text"].get<std::string>().size(),
            last["start"].get<size_t>());

  // Names leading upward, other files of the folder, absolute paths and a name with nothing after
  // log_ are refused as call errors. A well-formed name of a missing file also throws, without the
  // type being checked.
  for (const char* name :
       {"../config.cfg", "heartbeat.txt", "log_1/../../config.cfg", "/etc/passwd", "log_.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(call("send_log_file", {name}), GuiCallError);
  }
  EXPECT_ANY_THROW(call("send_log_file", {"log_2020-01-01_00_00_00_000000.txt"}));
}

TEST_F(GuiOperationsFixture, SettingsTravelAsJsonTextAndASaveReloadsTheTones) {
  // send_config_json answers JSON text, and the input device list comes along under "Input
  // Devices".
  json sent = json::parse(call("send_config_json").get<std::string>());
  EXPECT_EQ(sent["Section1"]["mp3_bitrate"], "32k");
  EXPECT_EQ(sent["Section1"]["Input Devices"], json::array({"Mic", "pulse", "USB", "Broken"}));

  sent["Section1"]["instance_id"] = "Engine 5";
  // Keys the example config may lack are added empty, and several are then given typed values,
  // numbers where a page sends numbers, so the object sent back carries each of these keys.
  for (const char* key :
       {"kelo_api_key", "email_security", "email_authentication", "email_priority", "bcc",
        "copy_from_email", "start_headless", "allow_remote_access", "gui_remote_access_port",
        "email_send_sequential", "upload_ftp_server", "upload_ftp_port", "upload_ftp_username",
        "upload_ftp_password", "upload_ftp_remote_path", "upload_file_prefix"}) {
    if (!sent["Section1"].contains(key)) sent["Section1"][key] = "";
  }
  sent["Section1"]["email_authentication"] = 1;
  sent["Section1"]["bcc"] = 0;
  sent["Section1"]["copy_from_email"] = 0;
  sent["Section1"]["start_headless"] = 0;
  sent["Section1"]["allow_remote_access"] = 0;
  sent["Section1"]["gui_remote_access_port"] = 8090;
  sent["Section1"]["upload_ftp_port"] = 21;
  sent["Section1"]["email_priority"] = "3";
  sent["Section1"]["email_security"] = "STARTTLS";
  sent["Section1"]["email_send_sequential"] = "none";
  EXPECT_EQ(call("receive_config_json", {sent.dump()}), json());
  EXPECT_EQ(saved("instance_id"), "Engine 5");
  EXPECT_EQ(saved("gui_remote_access_port"), "8090");
  // A successful save calls the reload_tones hook once.
  EXPECT_EQ(reloads, 1);

  // Text that is not JSON throws before anything is saved.
  EXPECT_ANY_THROW(call("receive_config_json", {"not json"}));
  EXPECT_EQ(reloads, 1) << "nothing saved, nothing reloaded";
}

TEST_F(GuiOperationsFixture, ADeviceChangeRunsOnTheMainLoopBetweenTwoBlocks) {
  MainLoopTasks loop_tasks;
  GuiContext context;
  context.main_loop = &loop_tasks;
  // The fixture's table is registered again with a context whose main_loop is set, so device
  // changes are handed to the thread below that runs run_pending.
  register_gui_operations(table, station, context);

  std::thread::id ran_on;
  std::atomic<bool> stop{false};
  std::thread main_loop([&] {
    while (!stop) {
      loop_tasks.run_pending();
      ran_on = std::this_thread::get_id();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // USB is index 3 in the device list; the index is saved as text.
  EXPECT_EQ(call("update_audio_input_device", {"USB"}), json());
  EXPECT_EQ(station.devices.input_device, 3);
  EXPECT_EQ(saved("input_device_index"), "3");

  // A device that cannot be opened gives way to the one used before.
  EXPECT_ANY_THROW(call("update_audio_input_device", {"Broken"}));
  EXPECT_EQ(station.devices.input_device, 3);
  EXPECT_EQ(saved("input_device_index"), "3");
  EXPECT_NE(station.detection_stream, nullptr) << "the station keeps listening";
  stop = true;
  main_loop.join();
}

TEST_F(GuiOperationsFixture, AHandedOverTaskThatTheLoopNeverTakesFailsInsteadOfHanging) {
  MainLoopTasks loop_tasks;
  bool ran = false;
  // run waits 50 ms for the loop to take the task and then throws std::runtime_error; a later
  // run_pending finds the task abandoned and does not run it.
  EXPECT_THROW(loop_tasks.run([&] { ran = true; }, std::chrono::milliseconds(50)),
               std::runtime_error);
  loop_tasks.run_pending();
  EXPECT_FALSE(ran) << "an abandoned task never runs late";
}

TEST_F(GuiOperationsFixture, MailAttachmentsStayBelowTheWorkingDirectory) {
  // Absolute paths, paths leading upward, paths that climb out of audio, and a missing file are
  // all refused as call errors.
  for (const char* attach : {"/etc/passwd", "../secret.wav", "audio/../../x", "audio/none.mp3"}) {
    SCOPED_TRACE(attach);
    EXPECT_THROW(call("mail", {"a@example.org", "s", "b", attach}), GuiCallError);
  }
  // A call with too few arguments is refused too.
  EXPECT_THROW(call("mail", {"a@example.org", "s"}), GuiCallError);
}

TEST_F(GuiOperationsFixture, ExitAndUnknownCalls) {
  // exit only calls the context's exit hook, counted once; an unknown operation name is a
  // GuiCallError.
  EXPECT_EQ(call("exit"), json());
  EXPECT_EQ(exits, 1);
  EXPECT_THROW(call("no_such_operation"), GuiCallError);
}

TEST_F(GuiOperationsFixture, TheToneEditorWorksOnFilesBelowTheWorkingDirectoryOnly) {
  dir.write("tones.cfg", "[Tone1]\nDescription = Engine 1\nAtone = 600\nBtone = 700\n");
  // The second argument is the key; with an empty key the file is read as plain text, and keys
  // come back lower case.
  json opened = call("send_tones_json", {"tones.cfg", ""});
  EXPECT_EQ(json::parse(opened[0].get<std::string>())["Tone1"]["atone"], "600");
  EXPECT_EQ(opened[1], "");

  // The JSON sections are written to the named file, with keys in lower case as the check on
  // "atone = 800" shows.
  EXPECT_EQ(call("receive_tones_json",
                 {R"({"Tone2": {"Description": "Rescue 7", "Atone": 800, "Btone": 900}})",
                  "other.cfg", ""}),
            json());
  EXPECT_NE(dir.read("other.cfg").find("atone = 800"), std::string::npos);

  // Absolute names, names leading upward and the empty name are refused for both reading and
  // writing.
  for (const char* name : {"/tmp/x.cfg", "../x.cfg", ""}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(call("send_tones_json", {name, ""}), GuiCallError);
    EXPECT_THROW(call("receive_tones_json", {"{}", name, ""}), GuiCallError);
  }
  // A settings file of the station is refused with the reason, for the page.
  EXPECT_THROW(call("receive_tones_json", {"{}", "config.cfg", ""}), ToneFileRefused);
}

TEST_F(GuiOperationsFixture, InDisplayModeAProblemOfABrowsersCallAnswersThatBrowser) {
  std::vector<std::string> boxes;
  station.display_mode = true;
  // The hook records only titles; here it stands in for the error box.
  station.set_error_box_hook(
      [&](const std::string& title, const std::string&) { boxes.push_back(title); });
  dir.write("tones.cfg", "[Tone1]\nDescription = Engine 1\nAtone = 600\nBtone = 700\n");
  try {
    // A five-character key makes the problem. Inside a call it reaches the caller as title and
    // text joined by ": ", and the log as title and text joined by a space.
    call("send_tones_json", {"tones.cfg", "short"});
    ADD_FAILURE() << "the call answers with the problem";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Decryption Error: Key Length Incorrect - Must be Exactly 8 Characters");
  }
  EXPECT_TRUE(boxes.empty()) << "no box waits on the station's screen for a browser's user";
  EXPECT_TRUE(log.has_line("Decryption Error Key Length Incorrect - Must be Exactly 8 Characters"))
      << log.text();
  // The same problem met outside a call (a tone update of the station's own)
  // is still the box.
  std::thread([&] { station.warn_user("Decryption Error", "x"); }).join();
  // warn_user called on a thread outside any call goes to the hook.
  EXPECT_EQ(boxes, std::vector<std::string>{"Decryption Error"});
}

TEST_F(GuiOperationsFixture, TheStationPageListsRecentPagesAndTheToneSetsInForce) {
  dir.write(
      "tones.cfg",
      "[Tone1]\nDescription = Engine 1\nAtone = 600\nBtone = 700\n\n"
      "[Long1]\nDescription = Siren\nLongtone = 1000.5\n\n"
      "[Tone2]\nDescription = Call\ntype = selcall\nselcall_standard = zvei1\nselcall = 21345\n\n"
      "[Tone3]\nDescription = Warble\ntype = hilow\nHitone = 1200\nLowtone = 800\n"
      "hilow_seconds = 2\n\n"
      "[Tone4]\nDescription = Pulses\ntype = pulsed\nPulsetone = 1000\npulse_on = 0.2\n"
      "pulse_off = 0.2\npulse_count = 4\n\n"
      "[Tone5]\nDescription = Keys\ntype = dtmf\ndtmf = 12#\n");
  readtones(station);
  station.tones.suppress("Tone1");
  // The tones text is built from each kind's fields: A + B Hz, a long tone, the standard in
  // capitals with the digits, hi / low Hz hi-low, pulsed, and DTMF with its keys. The suppressed
  // Tone1 reports listening false.
  EXPECT_EQ(call("send_tone_sets"), json::parse(R"([
    {"toneset": "Tone1", "description": "Engine 1", "tones": "600 + 700 Hz", "listening": false},
    {"toneset": "Long1", "description": "Siren", "tones": "1000.5 Hz long", "listening": true},
    {"toneset": "Tone2", "description": "Call", "tones": "ZVEI1 21345", "listening": true},
    {"toneset": "Tone3", "description": "Warble", "tones": "1200 / 800 Hz hi-low", "listening": true},
    {"toneset": "Tone4", "description": "Pulses", "tones": "1000 Hz pulsed", "listening": true},
    {"toneset": "Tone5", "description": "Keys", "tones": "DTMF 12#", "listening": true}])"));

  EXPECT_EQ(call("send_recent_pages"), json::array());
  // kRecentPages + 1 pages are registered 30 seconds apart, so the oldest drops out and the newest
  // comes first.
  for (size_t i = 0; i <= AlertRegistry::kRecentPages; ++i)
    station.alerts.register_page({"Tone1", "Engine 1", clock.now() + 30.0 * i, "", ""},
                                 clock.now());
  // The entry equals the last page registered, so note_outcome marks that page.
  const AlertEntry last{"Tone1", "Engine 1", clock.now() + 30.0 * AlertRegistry::kRecentPages, "",
                        ""};
  station.alerts.note_outcome(last, PageRecord::State::not_delivered, "MP3 e-mail");
  const json pages = call("send_recent_pages");
  ASSERT_EQ(pages.size(), AlertRegistry::kRecentPages) << "the oldest page left the list";
  EXPECT_EQ(pages[0]["state"], "not delivered");
  EXPECT_EQ(pages[0]["detail"], "MP3 e-mail");
  EXPECT_EQ(pages[0]["toneset"], "Tone1");
  EXPECT_EQ(pages[0]["description"], "Engine 1");
  EXPECT_EQ(pages[1]["state"], "alerting");
  // The page time is shown in local time in the form YYYY-MM-DD HH:MM:SS.
  const LocalTime t = local_time(last.alert_time);
  char expected[32];
  std::snprintf(expected, sizeof expected, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  EXPECT_EQ(pages[0]["time"], expected);
}

TEST_F(GuiOperationsFixture, ResetTonesWaitsThroughTheStationsClock) {
  const double before = clock.now();
  // The wait of 5 is measured on the station's clock, which here is the fake one, and must advance
  // it by at least five seconds.
  EXPECT_EQ(call("reset_tones", {5, "Tone1"}), json());
  EXPECT_GE(clock.now() - before, 5.0);
}

// An outbox as a station holds it after an outage: one delivery made at the
// second try, one waiting for its next attempt, two given up.
struct DeliveriesFixture : GuiOperationsFixture {
  // Times are shown in UTC, so the expected strings do not depend on the machine's zone.
  test::ScopedTimeZone zone{"UTC0"};
  OutboxEntry mail, webhook, apprise, upload;

  void SetUp() override {
    GuiOperationsFixture::SetUp();
    GuiContext context;
    register_gui_operations(table, station, context);

    // 15:00:00: the MP3 e-mail; its payload names a secret, as no payload may.
    mail = station.outbox.add({DeliveryChannel::mail,
                               "Tone1",
                               "chief@example.org",
                               R"({"password": "hunter2"})",
                               {"audio/p1.mp3"}});
    // The mail fails once, with 24 hours left before expiry, and is delivered 70 seconds later;
    // the webhook is therefore created 70 seconds after the mail.
    fail(mail, "421 busy", 24);
    clock.advance(70);
    station.outbox.delivered(mail.id);
    // 15:01:10: the webhook, refused once; tried again a minute later.
    webhook = station.outbox.add({DeliveryChannel::webhook,
                                  "Tone1",
                                  "https://hooks.example.org/station",
                                  "{}",
                                  {"audio/p1.mp3"}});
    // One failure with 24 hours left keeps the webhook pending; its next attempt is shown a minute
    // after its creation.
    fail(webhook, "HTTP 500", 24);
    clock.advance(10);
    // 15:01:20 and 15:01:30: given up.
    apprise = station.outbox.add({DeliveryChannel::apprise, "Tone2", "apprise (2 URLs)", "{}", {}});
    // An expiry of 0 hours gives up at the first failure and moves the entry to failed.
    fail(apprise, "apprise exit status 1", 0);
    clock.advance(10);
    upload = station.outbox.add({DeliveryChannel::upload, "Tone2", "ftp.example.org", "{}", {}});
    fail(upload, "530 Login incorrect", 0);
    log.clear();
  }

  void fail(const OutboxEntry& entry, const char* reason, double expire_hours) {
    station.outbox.failed_attempt(entry.id, reason, expire_hours);
  }
  std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const json& entry : list) out.push_back(entry["id"]);
    return out;
  }
};

TEST_F(DeliveriesFixture, ThePageGetsEveryListWithoutPayloadsOrFiles) {
  const json deliveries = call("send_deliveries");
  // Pending entries carry next_attempt and delivered ones carry finished; both show the attempt
  // count and the last reason.
  EXPECT_EQ(deliveries["pending"], json::parse(R"([{"id": ")" + webhook.id + R"(",
    "channel": "webhook", "tone_set": "Tone1", "description": "https://hooks.example.org/station",
    "created": "2021-03-04 15:01:10", "attempts": 1, "next_attempt": "2021-03-04 15:02:10",
    "last_reason": "HTTP 500"}])"));
  EXPECT_EQ(deliveries["delivered"], json::parse(R"([{"id": ")" + mail.id + R"(",
    "channel": "mail", "tone_set": "Tone1", "description": "chief@example.org",
    "created": "2021-03-04 15:00:00", "attempts": 1, "finished": "2021-03-04 15:01:10",
    "last_reason": "421 busy"}])"));
  EXPECT_EQ(ids(deliveries["failed"]), (std::vector<std::string>{upload.id, apprise.id}))
      << "the last given up first";
  // apprise was given up at its only attempt, so finished is its creation time, 80 seconds after
  // the mail.
  EXPECT_EQ(deliveries["failed"][1]["finished"], "2021-03-04 15:01:20");
  EXPECT_EQ(deliveries["failed"][1]["last_reason"], "apprise exit status 1");
  EXPECT_EQ(deliveries["pending_count"], 1);
  EXPECT_EQ(deliveries["failed_count"], 2);
  const std::string text = deliveries.dump();
  // No payload text, no "payload" key and no attachment path may appear anywhere in the answer.
  for (const char* hidden : {"hunter2", "payload", "audio/p1.mp3"})
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  // send_deliveries_pending answers only the count.
  EXPECT_EQ(call("send_deliveries_pending"), 1);
}

TEST_F(DeliveriesFixture, RetryNowAndDropTellTheLogAndRefuseWhatIsGoneOrNoId) {
  // A failed delivery goes back to the outbox, due at once (the retry loop
  // looks at the outbox at least every second).
  EXPECT_EQ(call("retry_delivery", {apprise.id}), json());
  json deliveries = call("send_deliveries");
  EXPECT_EQ(ids(deliveries["pending"]), (std::vector<std::string>{webhook.id, apprise.id}));
  // Due at once means the clock's current time: 90 seconds after the mail, ten seconds after
  // apprise was created.
  EXPECT_EQ(deliveries["pending"][1]["next_attempt"], "2021-03-04 15:01:30");
  EXPECT_EQ(ids(deliveries["failed"]), std::vector<std::string>{upload.id});
  EXPECT_EQ(call("send_deliveries_pending"), 2);
  EXPECT_TRUE(log.has_line("Outbox: delivery " + apprise.id +
                           " (apprise, tone set Tone2, apprise (2 URLs)) to be tried again now, "
                           "as asked in the GUI"))
      << log.text();

  // Pending and failed ones can be dropped; the log says what was given up.
  EXPECT_EQ(call("drop_delivery", {webhook.id}), json());
  EXPECT_EQ(call("drop_delivery", {upload.id}), json());
  deliveries = call("send_deliveries");
  EXPECT_EQ(ids(deliveries["pending"]), std::vector<std::string>{apprise.id});
  EXPECT_EQ(deliveries["failed"], json::array());
  EXPECT_TRUE(log.has_line("Outbox: delivery " + webhook.id +
                           " (webhook, tone set Tone1, https://hooks.example.org/station) dropped "
                           "in the GUI; it is not delivered"))
      << log.text();

  // An entry gone meanwhile (a page that showed it before) is said to be gone.
  for (const char* operation : {"retry_delivery", "drop_delivery"}) {
    SCOPED_TRACE(operation);
    // Once dropped, the webhook's id names no entry, so both operations throw with a text saying
    // it is gone.
    try {
      call(operation, {webhook.id});
      ADD_FAILURE() << "the call fails";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "The delivery " + webhook.id +
                                           " is no longer in the outbox: it was delivered or "
                                           "dropped meanwhile");
    }
  }

  // Only an entry id reaches the outbox, never a path.
  dir.write("outbox/failed/x.json", "{}");
  // Ids that are paths, unknown short texts, empty or not strings are refused. The checks after
  // show that config.cfg and the planted file are untouched.
  for (const json& id : {json("../../config.cfg"), json("x"), json(""), json(7)}) {
    SCOPED_TRACE(id.dump());
    EXPECT_THROW(call("retry_delivery", {id}), GuiCallError);
    EXPECT_THROW(call("drop_delivery", {id}), GuiCallError);
  }
  EXPECT_THROW(call("drop_delivery"), GuiCallError);
  EXPECT_TRUE(fs::exists(dir / "config.cfg"));
  EXPECT_TRUE(fs::exists(dir / "outbox/failed/x.json"));
}

TEST_F(GuiOperationsFixture, AStationRestartedWithAFullOutboxSendsThePageTheOldestWithTheCount) {
  // The outbox a long outage left: an entry as the outbox writes it, copied
  // under the ids of 101 seconds in a row (without the flushes to disk that
  // make as many additions slow).
  const test::TempDir elsewhere;
  // The entry is written by a separate Outbox in another folder, only to get the file text the
  // outbox writes.
  Outbox maker(elsewhere.path(), clock);
  const OutboxEntry made =
      maker.add({DeliveryChannel::mail, "Tone1", "chief@example.org", "{}", {}});
  const std::string text = test::read_file(maker.folder() / (made.id + ".json"));
  ASSERT_NE(text.find(made.id), std::string::npos);
  fs::create_directories(dir / "outbox");
  std::vector<std::string> ids;
  for (int i = 0; i < 101; ++i) {
    char id[40];
    // Each id takes i as minutes and seconds followed by i in hex, so the ids sort in the order of
    // i.
    std::snprintf(id, sizeof id, "20210304T15%02d%02dZ.%016x", i / 60, i % 60, i);
    ids.push_back(id);
    std::string copy = text;
    // Every occurrence of the original id in the text is replaced, so each copy names itself.
    for (size_t at; (at = copy.find(made.id)) != std::string::npos;)
      copy.replace(at, made.id.size(), id);
    dir.write("outbox/" + ids.back() + ".json", copy);
  }
  // load reads the folder and reports all 101 copies as pending.
  ASSERT_EQ(station.outbox.load().pending, 101u);

  const json deliveries = call("send_deliveries");
  EXPECT_EQ(deliveries["pending_count"], 101);
  // The list is capped at 100 entries, while pending_count and send_deliveries_pending still give
  // 101.
  ASSERT_EQ(deliveries["pending"].size(), 100u);
  EXPECT_EQ(deliveries["pending"][0]["id"], ids[0]) << "the oldest first: they expire first";
  EXPECT_EQ(deliveries["pending"][99]["id"], ids[99]);
  EXPECT_EQ(call("send_deliveries_pending"), 101);
}

}  // namespace
}  // namespace halvik
