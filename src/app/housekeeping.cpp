#include "app/housekeeping.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <system_error>

#include "base/files.h"
#include "base/text_form.h"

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

// A file that cannot be deleted is left for the next time and reported at the
// end; the other old files go all the same. A file `keep` holds to stays
// whatever its age.
void delete_files_older_than(const fs::path& dir, double now, double age,
                             const std::function<bool(const fs::path&)>& keep = nullptr) {
  std::exception_ptr failure;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (keep && keep(entry.path())) continue;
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
      if (!fs::remove(entry.path(), ec) && ec && !failure)
        failure = std::make_exception_ptr(fs::filesystem_error("delete", entry.path(), ec));
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void delete_old_files(Station& station, Logger& logger) {
  const double now = station.clock.now();
  // Each step runs even when the one before failed (a file that cannot be
  // deleted must not stop the daily log file or the clean-up of recordings);
  // the first failure reaches the caller afterwards.
  std::exception_ptr failure;
  auto step = [&failure](const auto& run) {
    try {
      run();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  };
  // The SFTP host keys learnt on first use are kept: were they forgotten,
  // any server could present any key at the next connection.
  step([&] {
    delete_files_older_than(station.path("logfiles"), now, kKeepSeconds,
                            [](const fs::path& file) { return file.filename() == "known_hosts"; });
  });
  step([&] {
    if (now - log_file_time(logger.logfilename()) > kLogFileSeconds) logger.start_new_file();
  });
  // A recording that a delivery still pending in the outbox sends stays
  // until that delivery is done.
  step([&] {
    delete_files_older_than(station.path("audio"), now, kKeepSeconds,
                            [&](const fs::path& file) { return station.outbox.needs_file(file); });
  });
  if (failure) std::rethrow_exception(failure);
}

void write_heartbeat(Station& station) {
  const fs::path file = station.path("logfiles/heartbeat.log");
  // Other stations read it at any moment: never let them see a torn file.
  replace_file(file, double_text(station.clock.now()));
}

}  // namespace halvik
