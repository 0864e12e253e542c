/*
 * Tests delete_old_files and write_heartbeat in a temporary station directory driven by a fake
 * clock. delete_old_files removes regular files older than thirty days from logfiles and audio,
 * but spares host keys and recordings that an outbox entry still has to send. It also rolls the
 * logger over to a new file once the current one is more than a day old. write_heartbeat stores
 * the clock's time in logfiles/heartbeat.log by replacing the file rather than rewriting it.
 */
#include "app/housekeeping.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/local_time.h"
#include "base/logger.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;

// Builds an epoch time from local calendar fields, so the expected log file name below holds
// whatever time zone the test runs in.
double local_epoch(int y, int mo, int d, int h, int mi, int s, int us) {
  LocalTime t;
  t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi, t.second = s, t.microsecond = us;
  return epoch_from_local(t);
}

struct LoggerFixture : ::testing::Test {
  test::TempDir dir;
  test::FakeClock clock;
  void SetUp() override { fs::create_directories(dir / "logfiles"); }
};

// Housekeeping works on the files' modification times and the log name's time.
struct HousekeepingFixture : LoggerFixture {
  // The station shares the fixture's clock, so file ages are measured against the fake time, not
  // the real one.
  Station station{dir.path(), clock};
  void SetUp() override {
    LoggerFixture::SetUp();
    fs::create_directories(dir / "audio");
  }
  // Creates the file with content "x", then sets its modification time age_seconds before the fake
  // clock's now, converting from system_clock to file_clock.
  void touch(const fs::path& file, double age_seconds) {
    dir.write(fs::relative(file, dir.path()).string(), "x");
    auto when = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(clock.now() - age_seconds)));
    fs::last_write_time(file, std::chrono::file_clock::from_sys(when));
  }
};

TEST_F(HousekeepingFixture, DeletesRegularFilesOlderThanThirtyDaysOnlyButKeepsTheHostKeys) {
  Logger logger(dir.path(), clock);
  // 2592000 s is thirty days; five seconds either side shows on which side the limit falls.
  touch(dir / "logfiles/old.txt", 2592000 + 5);
  touch(dir / "logfiles/known_hosts", 2592000 + 5);
  touch(dir / "logfiles/recent.txt", 2592000 - 5);
  touch(dir / "audio/Station_5_2021_03_04_14_03_09.mp3", 3000000);
  touch(dir / "audio/new.wav", 10);
  // Directories are left in place whatever their age.
  fs::create_directories(dir / "audio/keep_this_folder");
  delete_old_files(station, logger);
  EXPECT_FALSE(fs::exists(dir / "logfiles/old.txt"));
  EXPECT_TRUE(fs::exists(dir / "logfiles/known_hosts"));  // host keys are never forgotten
  EXPECT_TRUE(fs::exists(dir / "logfiles/recent.txt"));
  EXPECT_FALSE(fs::exists(dir / "audio/Station_5_2021_03_04_14_03_09.mp3"));
  EXPECT_TRUE(fs::exists(dir / "audio/new.wav"));
  EXPECT_TRUE(fs::is_directory(dir / "audio/keep_this_folder"));
}

TEST_F(HousekeepingFixture, KeepsAnOldRecordingThatAPendingDeliverySends) {
  Logger logger(dir.path(), clock);
  touch(dir / "audio/pending.mp3", 3000000);
  touch(dir / "audio/delivered.mp3", 3000000);
  // The attachment path is given relative to the working directory; after the failed attempt the
  // entry is still pending, and that keeps the file.
  const OutboxEntry entry = station.outbox.add({DeliveryChannel::upload,
                                                "Tone1",
                                                "FTP upload to files.example.org",
                                                "{}",
                                                {"./audio/pending.mp3"}});
  station.outbox.failed_attempt(entry.id, "connection refused", 1000);
  delete_old_files(station, logger);
  EXPECT_TRUE(fs::exists(dir / "audio/pending.mp3"));
  EXPECT_FALSE(fs::exists(dir / "audio/delivered.mp3"));
}

TEST_F(HousekeepingFixture, StartsANewLogFileOnceTheCurrentOneIsADayOld) {
  clock.set(local_epoch(2021, 3, 4, 8, 0, 0, 0));
  Logger logger(dir.path(), clock);
  const std::string first = logger.logfilename();
  // The rollover needs the log to be strictly more than a day old.
  clock.advance(86400);  // exactly a day: not yet
  delete_old_files(station, logger);
  EXPECT_EQ(logger.logfilename(), first);
  clock.advance(3600);  // the next tone update, an hour later
  delete_old_files(station, logger);
  // The new name carries the local time of the rollover, to the microsecond: 25 hours after the
  // first file was started.
  EXPECT_EQ(logger.logfilename(), "./logfiles/log_2021-03-05_09_00_00_000000.txt");
  logger.write("new\n");
  // send_log_data returns only what was written to the new file.
  EXPECT_EQ(logger.send_log_data(), "new\n");
}

TEST_F(HousekeepingFixture, AFileThatCannotBeDeletedHoldsUpNeitherTheNewLogFileNorTheAudio) {
  clock.set(local_epoch(2021, 3, 4, 8, 0, 0, 0));
  Logger logger(dir.path(), clock);
  const std::string first = logger.logfilename();
  clock.advance(90000);
  touch(dir / "logfiles/stuck.txt", 3000000);
  touch(dir / "audio/old.mp3", 3000000);
  // logfiles does not let its files go; audio does.
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(dir / "logfiles",
                  fs::perms::all &
                      ~(fs::perms::group_write | fs::perms::others_write | fs::perms::owner_write));
  fs::permissions(dir / "audio", fs::perms::all);
  // Run where a missing write permission counts, even for the superuser.
  EXPECT_EXIT(
      {
        if (::getuid() == 0 && ::setuid(65534) != 0) ::_exit(10);
        bool reported = false;
        try {
          // The failure in logfiles must surface as an exception, but only after the log rollover
          // and the audio deletion have still been done.
          delete_old_files(station, logger);
        } catch (const std::exception&) {
          reported = true;
        }
        if (!reported) ::_exit(11);
        if (!fs::exists(dir / "logfiles/stuck.txt")) ::_exit(12);
        if (logger.logfilename() == first) ::_exit(13);
        if (fs::exists(dir / "audio/old.mp3")) ::_exit(14);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Gives the owner write permission back so the temporary directory can be removed afterwards.
  fs::permissions(dir / "logfiles", fs::perms::owner_all);
}

TEST_F(HousekeepingFixture, HeartbeatHoldsOneNumberWithoutLineEnd) {
  clock.set(1614870000.123456);
  write_heartbeat(station);
  // The time is written with six decimals and no trailing newline.
  EXPECT_EQ(dir.read("logfiles/heartbeat.log"), "1614870000.123456");
}

TEST_F(HousekeepingFixture, HeartbeatIsReplacedAsAWholeNeverRewrittenInPlace) {
  // Another station may be reading the heartbeat at any moment: a reader
  // that opened the old file keeps reading the old time, whole.
  write_heartbeat(station);
  const std::string old_text = dir.read("logfiles/heartbeat.log");
  // This descriptor, opened before the second write, keeps referring to the old file; had the file
  // been rewritten in place, the read below would see the new time.
  const int reader = ::open((dir / "logfiles/heartbeat.log").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  clock.advance(60);
  write_heartbeat(station);
  char buf[64] = {};
  const ssize_t n = ::read(reader, buf, sizeof buf - 1);
  ::close(reader);
  EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), old_text);
  EXPECT_NE(dir.read("logfiles/heartbeat.log"), old_text);

  // With logfiles gone there is nowhere to write, and write_heartbeat throws.
  fs::remove_all(dir / "logfiles");
  EXPECT_THROW(write_heartbeat(station), std::exception);
}

}  // namespace
}  // namespace halvik
