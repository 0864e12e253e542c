#include "app/housekeeping.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "app/text_form.h"

namespace halvik {

namespace fs = std::filesystem;

namespace {

constexpr double kKeepSeconds = 2592000;   // 30 days
constexpr double kLogFileSeconds = 86400;  // one day

double modified_epoch(const fs::path& file) {
  auto ftime = fs::last_write_time(file);
  auto sys = std::chrono::file_clock::to_sys(ftime);
  return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

void delete_files_older_than(const fs::path& dir, double now, double age) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    // A file gone between listing and inspection is simply no longer there.
    std::error_code ec;
    if (!entry.is_regular_file(ec) || ec) continue;
    double modified;
    try {
      modified = modified_epoch(entry.path());
    } catch (const fs::filesystem_error&) {
      if (!fs::exists(entry.path())) continue;
      throw;
    }
    if (now - modified > age) {
      if (!fs::remove(entry.path(), ec) && ec)
        throw fs::filesystem_error("delete", entry.path(), ec);
    }
  }
}

}  // namespace

void delete_old_files(Station& station, Logger& logger) {
  const double now = station.clock.now();
  delete_files_older_than(station.path("logfiles"), now, kKeepSeconds);
  if (now - log_file_time(logger.logfilename()) > kLogFileSeconds) logger.start_new_file();
  delete_files_older_than(station.path("audio"), now, kKeepSeconds);
}

void write_heartbeat(Station& station) {
  const fs::path file = station.path("logfiles/heartbeat.log");
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << double_text(station.clock.now());
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace halvik
