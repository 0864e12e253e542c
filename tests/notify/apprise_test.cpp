#include "notify/apprise.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "support/http_test_server.h"
#include "support/silent_port.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The system's runner, keeping each command line and what the URL file
// looked like while apprise ran.
class WatchedRunner : public ProcessRunner {
 public:
  int run_and_wait(const std::vector<std::string>& argv) override {
    return system_processes().run_and_wait(argv);
  }
  std::unique_ptr<ChildOutput> start_reading(const std::vector<std::string>& argv) override {
    argvs.push_back(argv);
    for (const auto& arg : argv) {
      const std::string option = "--config=file://";
      if (arg.rfind(option, 0) != 0) continue;
      config = arg.substr(option.size(), arg.find('?') - option.size());
      struct stat file, folder;
      if (stat(config.c_str(), &file) == 0) file_mode = file.st_mode & 0777;
      if (stat(config.parent_path().c_str(), &folder) == 0) folder_mode = folder.st_mode & 0777;
    }
    return system_processes().start_reading(argv);
  }
  void start_shell(const std::string& command, std::function<void()> ended) override {
    system_processes().start_shell(command, std::move(ended));
  }
  void start_detached(const std::vector<std::string>& argv) override {
    system_processes().start_detached(argv);
  }

  std::vector<std::vector<std::string>> argvs;
  std::filesystem::path config;
  unsigned file_mode = 0, folder_mode = 0;
};

TEST(AppriseTest, SendsTitleBodyAndTheMp3ToEveryUrl) {
  test::HttpTestServer receiver;
  test::TempDir dir;
  constexpr char kMp3[] = "ID3\x04\x00 mp3 \xff\xfb";  // holds a NUL: sized, not scanned
  const std::string mp3_bytes(kMp3, sizeof kMp3 - 1);
  dir.write("alert.mp3", mp3_bytes);
  const std::string port = std::to_string(receiver.port());

  for (const bool attach : {true, false}) {
    WatchedRunner runner;
    const AppriseSettings settings{{"json://127.0.0.1:" + port + "/hook/200/Token-1234abcd",
                                    "json://127.0.0.1:" + port + "/hook/200/second"},
                                   attach};
    const SendResult sent = send_apprise(runner, settings, "Page: Fire brigade",
                                         "-Fire brigade\nalarm at 12:00", dir / "alert.mp3");
    EXPECT_EQ(sent.ok, 1) << sent.message;

    // The URLs went by a file only the station can read, gone afterwards.
    ASSERT_EQ(runner.argvs.size(), 1u);
    for (const auto& arg : runner.argvs[0]) EXPECT_THAT(arg, Not(HasSubstr("Token-1234abcd")));
    EXPECT_EQ(runner.file_mode, 0600u);
    EXPECT_EQ(runner.folder_mode, 0700u);
    EXPECT_FALSE(std::filesystem::exists(runner.config.parent_path()));
  }

  const auto posts = receiver.posts();
  ASSERT_EQ(posts.size(), 4u);
  std::vector<std::string> paths;
  for (size_t i = 0; i < posts.size(); ++i) {
    paths.push_back(posts[i].path);
    const auto json = nlohmann::json::parse(posts[i].body);
    EXPECT_EQ(json["title"], "Page: Fire brigade");
    EXPECT_EQ(json["message"], "-Fire brigade\nalarm at 12:00");
    const bool attached = i < 2;
    ASSERT_EQ(json.contains("attachments") && !json["attachments"].empty(), attached) << json;
    if (!attached) continue;
    EXPECT_EQ(json["attachments"][0]["filename"], "alert.mp3");
    EXPECT_EQ(base64_decode(json["attachments"][0]["base64"].get<std::string>()), mp3_bytes);
  }
  EXPECT_THAT(paths,
              ::testing::UnorderedElementsAre("/hook/200/Token-1234abcd", "/hook/200/second",
                                              "/hook/200/Token-1234abcd", "/hook/200/second"));
}

TEST(AppriseTest, AFailureSaysWhyWithoutTheUrlsTokens) {
  test::HttpTestServer receiver;
  const std::string down = std::to_string(test::free_port());
  struct Case {
    std::string url;
    std::vector<std::string> secrets;
  };
  const std::string up = std::to_string(receiver.port());
  for (const Case& c : {
           Case{"json://127.0.0.1:" + down + "/hook/Token-5678efgh", {"Token-5678efgh"}},
           Case{"json://station:Pass-Word-99@127.0.0.1:" + down + "/x?token=Query-Secret-1",
                {"Pass-Word-99", "Query-Secret-1"}},
           Case{"json://127.0.0.1:" + up + "/hook/500/Token-9", {"Token-9"}},
           // A token where the host would be: nothing of it shows.
           Case{"json://Token-As-Host:" + down + "/", {"Token-As-Host"}},
       }) {
    const SendResult result = send_apprise(system_processes(), {{c.url}, false}, "Page", "Body");
    EXPECT_EQ(result.ok, 0) << c.url;
    EXPECT_THAT(result.message, HasSubstr("apprise ended with status 1 (json://")) << c.url;
    for (const auto& secret : c.secrets) EXPECT_THAT(result.message, Not(HasSubstr(secret)));
  }
}

TEST(AppriseTest, UrlsThatCannotBeOneLineOfTheFileAreRefused) {
  struct Case {
    std::vector<std::string> urls;
    std::string problem;
  };
  for (const Case& c : {
           Case{{"ntfy://ntfy.sh/topic", "tgram://bot/chat"}, ""},
           Case{{}, "urls: missing"},
           Case{{"ntfy://a", "ntfy://b\njson://evil/"}, "urls: URL 2 is not <scheme>://..."},
           Case{{"include /etc/passwd"}, "urls: URL 1 is not <scheme>://..."},
           Case{{"ntfy://"}, "urls: URL 1 is not <scheme>://..."},
           Case{{"ntfy://a b"}, "urls: URL 1 is not <scheme>://..."},
       }) {
    const std::string problem = apprise_settings_problem({c.urls, false});
    EXPECT_EQ(problem.substr(0, c.problem.size()), c.problem);
    EXPECT_EQ(problem.empty(), c.problem.empty());
    if (!problem.empty()) {
      for (const auto& url : c.urls) EXPECT_THAT(problem, Not(HasSubstr(url)));
    }
  }
  const SendResult refused = send_apprise(system_processes(), {{"ntfy://a b"}, false}, "T", "B");
  EXPECT_EQ(refused.ok, 0);
  EXPECT_THAT(refused.message, HasSubstr("urls: URL 1"));
}

}  // namespace
}  // namespace halvik
