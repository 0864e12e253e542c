/*
 * Tests the Logger sink that print() feeds once it is installed. It checks the log file's name
 * format and that lines are written at once to both the terminal and the file. It also covers
 * whole lines under many threads, a failing file, a blocked terminal, and the bounded in-memory
 * list of recent lines with its sequence numbers. Times come from a FakeClock, and the terminal is
 * captured by redirecting descriptor 1 into a temporary file.
 */
#include "base/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "base/local_time.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;
using test::FakeClock;
using test::TempDir;

// Captures what goes to the terminal (file descriptor 1) while it lives.
class TerminalCapture {
 public:
  // fflush first, so text still buffered in stdout goes to the real terminal and not into the
  // capture. Once dup2 has pointed descriptor 1 at the file, the opened descriptor is no longer
  // needed.
  TerminalCapture() : file_(dir_ / "terminal") {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  ~TerminalCapture() { restore(); }
  // Restores descriptor 1 before reading, so the file holds everything written and later output
  // reaches the real terminal again.
  std::string text() {
    restore();
    return test::read_file(file_);
  }

 private:
  // Setting saved_ to -1 makes a second call do nothing, as happens when text() is followed by the
  // destructor.
  void restore() {
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }
  // dir_ is declared before file_ because members are built in declaration order, and file_'s
  // initializer uses dir_.
  TempDir dir_;
  fs::path file_;
  int saved_ = -1;
};

// Builds the expected times through epoch_from_local, so the cases name local times whatever time
// zone the test runs in.
double local_epoch(int y, int mo, int d, int h, int mi, int s, int us) {
  LocalTime t;
  t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi, t.second = s, t.microsecond = us;
  return epoch_from_local(t);
}

TEST(LogFileName, HasMicrosecondsAndReadsBack) {
  struct Case {
    double when;
    const char* name;
  } cases[] = {
      {local_epoch(2021, 3, 4, 12, 34, 56, 123456),
       "./logfiles/log_2021-03-04_12_34_56_123456.txt"},
      {local_epoch(2021, 12, 31, 23, 59, 59, 0), "./logfiles/log_2021-12-31_23_59_59_000000.txt"},
  };
  // Microseconds are padded to six digits, so 0 gives 000000. log_file_time must read the name
  // back to within one microsecond.
  for (const auto& c : cases) {
    EXPECT_EQ(make_log_file_name(c.when), c.name);
    EXPECT_NEAR(log_file_time(c.name), c.when, 1e-6);
  }
}

// Each test gets a fresh folder with a logfiles subfolder, which the Logger is given as its base.
struct LoggerFixture : ::testing::Test {
  TempDir dir;
  FakeClock clock;
  void SetUp() override { fs::create_directories(dir / "logfiles"); }
};

TEST_F(LoggerFixture, EveryPrintReachesTerminalAndFileAtOnce) {
  auto logger = std::make_shared<Logger>(dir.path(), clock);
  // The capture is created after the logger, so it is destroyed first and descriptor 1 is restored
  // while the logger still lives.
  TerminalCapture terminal;
  install_log_sink(logger);
  print("Version: Halvik");
  // On disk as soon as the print returns: nothing is buffered.
  EXPECT_EQ(logger->send_log_data(), "Version: Halvik\n");
  print("second line");
  // The sink is removed before the terminal is read, so no later print lands in either output.
  install_log_sink(nullptr);
  EXPECT_EQ(terminal.text(), "Version: Halvik\nsecond line\n");
  EXPECT_EQ(test::read_file(logger->logfile_path()), "Version: Halvik\nsecond line\n");
}

// Four threads print 200 lines each, 800 in all. Every line is a single letter repeated 200 times,
// so any interleaving breaks the whole-line regex match.
TEST_F(LoggerFixture, LinesFromManyThreadsAreNeverTorn) {
  auto logger = std::make_shared<Logger>(dir.path(), clock);
  TerminalCapture terminal;
  install_log_sink(logger);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        print("thread " + std::to_string(t) + " " + std::string(200, 'a' + t));
    });
  for (auto& th : threads) th.join();
  install_log_sink(nullptr);
  const std::regex line("thread ([0-3]) (a{200}|b{200}|c{200}|d{200})");
  for (const std::string& text : {logger->send_log_data(), terminal.text()}) {
    std::istringstream in(text);
    std::string l;
    int count = 0;
    while (std::getline(in, l)) {
      ASSERT_TRUE(std::regex_match(l, line)) << l.substr(0, 40);
      ++count;
    }
    EXPECT_EQ(count, 800);
  }
}

// A directory at the log file's path makes opening the file fail even for root.
TEST_F(LoggerFixture, AnUnwritableLogFileWarnsOnceAndTheTerminalStillGetsEverything) {
  // A folder where the log file should be fails for root too, unlike file modes.
  auto logger = std::make_shared<Logger>(dir.path(), clock);
  fs::create_directories(logger->logfile_path());
  TerminalCapture terminal;
  install_log_sink(logger);
  print("one");
  print("two");
  install_log_sink(nullptr);
  std::string text = terminal.text();
  EXPECT_NE(text.find("one\n"), std::string::npos);
  EXPECT_NE(text.find("two\n"), std::string::npos);
  size_t first = text.find("WARNING: cannot write the log file");
  ASSERT_NE(first, std::string::npos);
  // The search for a second WARNING starts just past the first one.
  EXPECT_EQ(text.find("WARNING", first + 1), std::string::npos) << "warned only once";
}

TEST_F(LoggerFixture, ATerminalThatTakesNothingDoesNotHoldUpPrinting) {
  // An operator's Ctrl-S, or a pipe whose reader stopped: the terminal takes
  // no more text. Printing goes on (the log file gets every line); a watchdog
  // ends the child should a print hang.
  EXPECT_EXIT(
      {
        ::alarm(30);
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(10);
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        const char fill[4096] = {};
        while (::write(fds[1], fill, sizeof fill) > 0) {
        }
        ::fcntl(fds[1], F_SETFL, 0);
        ::dup2(fds[1], STDOUT_FILENO);
        auto logger = std::make_shared<Logger>(dir.path(), clock);
        install_log_sink(logger);
        for (int i = 0; i < 20; ++i) print("line " + std::to_string(i));
        if (logger->send_log_data().find("line 19\n") == std::string::npos) ::_exit(11);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggerFixture, SendLogDataOfANewFileThatDoesNotExistYetIsEmpty) {
  Logger logger(dir.path(), clock);
  EXPECT_EQ(logger.send_log_data(), "");
}

std::vector<std::string> texts(const RecentLog& recent) {
  std::vector<std::string> out;
  for (const auto& line : recent.lines) out.push_back(line.text);
  return out;
}

TEST_F(LoggerFixture, RecentLinesCarryTheirTimeAndAReaderGetsOnlyWhatIsNew) {
  Logger logger(dir.path(), clock);
  TerminalCapture terminal;
  logger.write("first\n");
  clock.advance(2.5);
  logger.write("Traceback (most recent call last):\n  in alert\nboom\n");
  RecentLog all = logger.recent_lines(0, 100);
  EXPECT_EQ(texts(all), (std::vector<std::string>{
                            "first", "Traceback (most recent call last):", "  in alert", "boom"}));
  EXPECT_DOUBLE_EQ(all.lines[0].time, 1614870000.25);
  EXPECT_DOUBLE_EQ(all.lines[3].time, 1614870002.75);
  EXPECT_EQ(all.next, 5u);
  // The file keeps its format: the text only.
  EXPECT_EQ(logger.send_log_data(),
            "first\nTraceback (most recent call last):\n  in alert\nboom\n");

  logger.write("new\n");
  // Passing next - 1, the last number seen, returns only the lines after it.
  const RecentLog news = logger.recent_lines(all.next - 1, 100);
  EXPECT_EQ(texts(news), std::vector<std::string>{"new"});
  EXPECT_EQ(news.lines[0].sequence, 5u);
  EXPECT_TRUE(logger.recent_lines(news.next - 1, 100).lines.empty());
  // A new reader with a small room gets the most recent lines.
  EXPECT_EQ(texts(logger.recent_lines(0, 2)), (std::vector<std::string>{"boom", "new"}));
  // A reader whose number is from an earlier run of the station gets nothing
  // but the next number, which tells it to start again.
  const RecentLog stale = logger.recent_lines(1000, 100);
  // A number beyond anything written returns no lines, only next, which is 6 here.
  EXPECT_TRUE(stale.lines.empty());
  EXPECT_EQ(stale.next, 6u);
}

TEST_F(LoggerFixture, TheSinkKeepsABoundedNumberOfRecentLinesAndSaysHowManyAReaderMissed) {
  Logger logger(dir.path(), clock);
  TerminalCapture terminal;
  for (size_t i = 1; i <= Logger::kRecentLines + 10; ++i)
    logger.write("line " + std::to_string(i) + "\n");
  const RecentLog recent = logger.recent_lines(5, Logger::kRecentLines * 2);
  ASSERT_EQ(recent.lines.size(), Logger::kRecentLines);
  EXPECT_EQ(recent.lines.front().text, "line 11");
  EXPECT_EQ(recent.missed, 5u) << "lines 6 to 10 left the memory before the reader came back";
  // Long lines are bounded by their size as well.
  const std::string long_line(64 * 1024, 'x');
  // 64 lines of 64 KiB each, 4 MiB in all, must still fit within kRecentBytes of kept text.
  for (int i = 0; i < 64; ++i) logger.write(long_line + "\n");
  size_t bytes = 0;
  for (const auto& line : logger.recent_lines(0, Logger::kRecentLines).lines)
    bytes += line.text.size();
  EXPECT_LE(bytes, Logger::kRecentBytes);
}

}  // namespace
}  // namespace halvik
