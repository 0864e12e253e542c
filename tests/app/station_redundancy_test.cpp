// A station that shares its tracking files with other stations on a real FTP server.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "support/file_servers.h"
#include "support/station_process.h"
#include "support/temp_dir.h"

namespace halvik {
namespace {

namespace fs = std::filesystem;

// Fed to the station through --audio-file, so no sound device is needed.
const std::string kDemo = std::string(HALVIK_SOURCE_DIR) + "/examples/demo-page.wav";

// Returns the contents of the first file in logfiles whose name starts with "log_", or an empty
// string if there is none; directory_iterator throws if logfiles itself is missing.
std::string only_log_file(const test::TempDir& dir) {
  for (const auto& e : fs::directory_iterator(dir / "logfiles"))
    if (e.path().filename().string().starts_with("log_")) return test::read_file(e.path());
  return "";
}

// Checks that at start-up the station empties the shared tone tracking file, then adds its own row
// to the instance file without touching the other station's row.
TEST(StationRedundancy, ClearsTheSharedFilesAtStartAndWatchesTheOtherStations) {
  test::TempDir dir;
  test::FtpTestServer server;
  // Seeded with a row, so an emptied file shows that the station cleared it.
  std::ofstream(server.root() / "tones.txt") << "Engine 1\t1614870000.25\t0\n";
  // A row from another station, Valley, which has to survive the station's own writes.
  std::ofstream(server.root() / "instances.txt") << "Valley\t1614870000.25\t1\n";
  dir.write("config.cfg",
            "[Section1]\ntone_offset = 0.0\nmp3_bitrate = 32k\ninput_device_index = 0\n"
            "output_device_index = 0\naudio_threshold = 1000\n");
  dir.write("tones.cfg", "");
  // Points both tracking files at the local FTP server under the alias Hilltop, with no redundancy
  // delay.
  dir.write("redundant.cfg",
            "[redundancy]\nfile_access = ftp\ntone_tracking_file = tones.txt\n"
            "redundant_delay = 0\nredundant_instance_alias = Hilltop\n"
            "ftp_server = 127.0.0.1\nftp_port = " +
                std::to_string(server.port()) + "\nftp_username = " + server.user() +
                "\nftp_password = " + server.password() +
                "\nHVK_tracking_file = instances.txt\n"
                "redundant_admin_email = admin@example.org\n");

  test::StationProcess station(dir.path(), {"--audio-file", kDemo});
  // The first pass of the main loop starts the instance watch.
  ASSERT_TRUE(station.wait_until(
      [&] {
        // The Hilltop row appears only once the instance watch has written to the server; up to 60
        // s is allowed for the first pass of the loop.
        return test::read_file(server.root() / "instances.txt").find("Hilltop\t") !=
               std::string::npos;
      },
      std::chrono::seconds(60)))
      << station.terminal() << station.errors();
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait_exit(), 0);

  // Nothing was written to tones.txt after it was cleared.
  EXPECT_EQ(test::read_file(server.root() / "tones.txt"), "");
  const std::string instances = test::read_file(server.root() / "instances.txt");
  // Offset 0 means Valley's row still opens the file, unchanged, with Hilltop's row coming after
  // it.
  EXPECT_EQ(instances.find("Valley\t1614870000.25\t1\n"), 0u) << instances;
  const std::string log = only_log_file(dir);
  const size_t cleared = log.find("successfully cleared tones.txt on 127.0.0.1\n");
  EXPECT_NE(cleared, std::string::npos) << log;
  // Clearing has to be logged before the first instance check.
  EXPECT_LT(cleared, log.find("checking instances.txt on 127.0.0.1 at ")) << log;
  // The FTP password must never show in the log.
  EXPECT_EQ(log.find(server.password()), std::string::npos);
}

}  // namespace
}  // namespace halvik
