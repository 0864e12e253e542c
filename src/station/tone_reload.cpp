/*
 * Loads tone tables from the remote tone source or the local tones.cfg, and publishes new tables
 * only when the parsed file changed and no alert is running. With a Kelo API key configured,
 * tones.cfg is first fetched and written under the station's tone-update mutex, then reloaded like
 * any other update. Every reload ends by rebuilding the notify channels from the tone sets in
 * force.
 */
#include "station/tone_reload.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "base/files.h"
#include "base/local_time.h"
#include "base/logger.h"
#include "base/text_form.h"
#include "detect/tone_loader.h"
#include "notify/kelo_tones.h"

namespace halvik {

namespace {

// A missing file becomes an exception so that read_local_tonefile's handler logs it and returns
// nullopt.
std::string read_text(const std::filesystem::path& file) {
  std::optional<std::string> text = read_file(file);
  // No file there (or a folder in its place) is told as a missing file.
  if (!text)
    throw std::system_error(ENOENT, std::generic_category(), "cannot read " + file.string());
  return std::move(*text);
}

}  // namespace

std::optional<ToneFile> read_local_tonefile(Station& station) {
  try {
    const std::string text = read_text(station.path("tones.cfg"));
    // Repeated sections are only warned about; parsing still goes ahead.
    for (const auto& section : repeated_section_lines(text))
      station.warn_user(std::string(kTonesWarningTitle),
                        section + " found more than once in tones.cfg.  Please fix tones.cfg file");
    ToneFile file = ToneFile::parse(text);
    print("Successfully retrieved local tone info at " + display_time(station.clock.now()));
    return file;
  } catch (const std::exception& e) {
    print_trace("readtonefile", e);
    return std::nullopt;
  }
}

std::optional<ToneFile> readtonefile(Station& station) {
  // The remote source is tried first; when it yields nothing, the local tones.cfg is read.
  if (station.remote_tones)
    if (auto file = station.remote_tones->read_remote(station.tone_source_context())) return file;
  return read_local_tonefile(station);
}

void readtones(Station& station) {
  // with_reload hands over the file behind the tables in force, which is kept for the next
  // comparison.
  station.tones.with_reload([&](SettingsFile& previous_tone_file) {
    Clock& clock = station.clock;
    try {
      std::optional<ToneFile> file = readtonefile(station);
      if (!file)
        throw std::runtime_error("no tone file could be read; the tone sets in force stay");

      if (same_tone_file(file->parsed, previous_tone_file)) {
        print("tone config is unchanged");
        previous_tone_file = std::move(file->parsed);
        return;
      }
      print("tone config has changed & will now be updated");
      const double t0 = clock.now();
      // Waits up to 120 s in quarter-second steps; an alert that ends at 30 s lets the update go
      // on.
      if (!station.alerts.empty()) {
        print("an alert is active - waiting to update tone config at " + double_text(clock.now()));
        while (!station.alerts.empty() && clock.now() - t0 < 120) clock.sleep(0.25);
      }
      // A timeout keeps the earlier file, so the next update sees the change again and retries.
      if (clock.now() - t0 >= 120) {
        print("timed out at " + double_text(clock.now()) +
              " trying to update tones due to active alerts - will try again at next update "
              "interval");
        return;
      }
      print("no alerts active - updating tone config at " + double_text(clock.now()));

      BuiltTones built = build_tone_tables(*file);
      for (const auto& line : built.refused) print(line);
      station.tones.publish(std::move(built.tables));
      previous_tone_file = std::move(file->parsed);
    } catch (const std::exception& e) {
      print_trace("readtones", e);
    }
  });
  // Runs even when the tables were unchanged or the reload failed, so edits to notify.cfg alone
  // are still picked up.
  reload_notify_channels(station);
}

void reload_notify_channels(Station& station) {
  std::vector<MqttToneSet> tone_sets;
  const auto tables = station.tones.current();
  for (size_t i = 0; i < tables->size(); ++i)
    tone_sets.push_back({tables->set(i).name, tables->set(i).description});
  station.channels.reload(station.path("notify.cfg"), station.settings.get()->instance_id,
                          tone_sets);
}

void kelo_updatetones(Station& station) {
  {
    // Only the fetch and the write hold the lock; the reload after it runs outside.
    std::lock_guard lock(station.tone_update_mutex);
    kelo_fetch_tones(station.kelo_endpoint, station.settings, station.config_file, station.workdir);
  }
  readtones(station);
}

void updatetones(Station& station) {
  if (!station.settings.get()->kelo_api_key.empty())
    kelo_updatetones(station);
  else
    readtones(station);
}

// If a reload has removed the tone set during the delay, nothing is restored.
void reset_tones(Station& station, Number delay, const std::string& toneset) {
  wait_sec(station.clock, delay.as_double());
  // Look-up and restore on one unit: the one in force now.
  const auto tables = station.tones.current();
  const auto index = tables->index_of(toneset);
  if (!index) return;
  print("Adding " + tables->set(*index).description + " back to detection list after " +
        delay.text() + " second delay");
  tables->restore(toneset);
}

ToneSourceContext tone_editor_context(Station& station) {
  ToneSourceContext context = station.tone_source_context();
  // The editor's save reloads at once instead of waiting for the next update.
  context.tones_cfg_saved = [&station] { readtones(station); };
  return context;
}

void warn_duplicate_descriptions(Station& station) {
  if (station.tones.current()->has_duplicate_descriptions())
    station.warn_user(std::string(kTonesWarningTitle),
                      "One or more duplicate Descriptions was found in tones.cfg.  Please fix "
                      "tones.cfg file and ensure each tone set has a different Description");
}

}  // namespace halvik
