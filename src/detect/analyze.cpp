/*
 * Runs the station's block and short-tone detectors over a recorded file and prints each match.
 * run_analyze loads config.cfg and tones.cfg, builds both detectors on the same settings, tone
 * registry, block clock and frequency value, and gives them one match callback. For each file
 * block it first restores tone sets whose time out of detection has ended, then sets the clock to
 * that block's end, then analyses the block with the block detector before the short-tone
 * detector. A match prints a line, suppresses its tone set and schedules the restore.
 */
#include "detect/analyze.h"

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio_decode.h"
#include "audio/audio_format.h"
#include "audio/audio_input.h"
#include "audio/file_blocks.h"
#include "base/config.h"
#include "base/files.h"
#include "base/logger.h"
#include "detect/block_clock.h"
#include "detect/short_tone_detector.h"
#include "detect/tone_detector.h"
#include "detect/tone_loader.h"

namespace halvik {

namespace {

// Failures carry the command's name; warnings print as they are, since those about tones.cfg carry
// their own title.
void fail(const std::string& message) {
  std::cerr << "halvik --analyze: " << message << std::endl;
}
void warn(const std::string& message) {
  std::cerr << message << std::endl;
}

// The tone sets of tones.cfg as a reload would put them in force.
std::shared_ptr<const ToneTables> load_tones(const std::filesystem::path& file) {
  // Only an unreadable file throws; repeated sections, refused lines and duplicate Descriptions
  // are warned about and the tables are still used.
  const std::optional<std::string> text = read_file(file);
  if (!text) throw std::runtime_error("cannot read " + file.string());
  for (const auto& section : repeated_section_lines(*text))
    warn(std::string(kTonesWarningTitle) + " - " + section +
         " found more than once in tones.cfg.  Please fix tones.cfg file");
  BuiltTones built = build_tone_tables(ToneFile::parse(*text));
  for (const auto& line : built.refused) warn(line);
  if (built.tables->has_duplicate_descriptions())
    warn(std::string(kTonesWarningTitle) +
         " - One or more duplicate Descriptions was found in tones.cfg.  Please fix tones.cfg "
         "file and ensure each tone set has a different Description");
  return built.tables;
}

}  // namespace

int run_analyze(const std::filesystem::path& workdir, const std::filesystem::path& file,
                bool verbose, const std::string& channel_asked, ProcessRunner& processes) {
  ConfigLoad config;
  try {
    config = read_config(workdir / "config.cfg");
  } catch (const std::exception& e) {
    fail("cannot read config.cfg: " + std::string(e.what()));
    return 1;
  }
  if (config.problem) {
    fail(*config.problem);
    return 1;
  }
  // As at start-up: the threshold is at least 1.
  if (config.config.audio_threshold.as_double() < 1) config.config.audio_threshold = Number(1LL);

  std::shared_ptr<const ToneTables> tables;
  try {
    tables = load_tones(workdir / "tones.cfg");
  } catch (const std::exception& e) {
    fail("cannot load tones.cfg: " + std::string(e.what()));
    return 1;
  }

  // An empty request keeps the channel named in config.cfg.
  const std::string channel = channel_asked.empty() ? config.config.audio_channel : channel_asked;
  BlockClock clock;
  const SettingsStore settings(std::move(config.config));
  ToneRegistry tones;
  tones.publish(tables);
  // One frequency value is shared by both detectors and starts at 0.
  std::atomic<double> freq{0};

  ToneDetector detector({settings, tones, clock, freq},
                        {.print_block_lines = verbose, .print_found_lines = false});
  // Set by the block callback before analysis, so on_match reads the index of the block in which
  // the match was found.
  size_t block = 0;
  // Tone sets taken out of detection after a match: (first block back, name).
  std::vector<std::pair<size_t, std::string>> out_of_detection;
  detector.on_match = [&](const std::string& name) {
    const auto index = tables->index_of(name);
    char when[32];
    // The clock holds the matching block's end, so this prints seconds from the start of the file.
    std::snprintf(when, sizeof when, "%.3f", clock.now());
    print(std::string(when) + "\t" + name + "\t" + tables->set(*index).description);
    tables->suppress(name);
    // Restore block = match block + pattern entries + 1: a 2-entry pattern matched in block 10 is
    // restored before block 13, so it sits out blocks 11 and 12.
    out_of_detection.emplace_back(block + tables->full_pattern(*index).size() + 1, name);
  };

  // Selcall, DTMF, hi-low and pulsed sets, on the same blocks.
  ShortToneDetector short_tones({settings, tones, clock, freq}, {.print_found_lines = false});
  // Short-tone matches share the callback, so they are printed, suppressed and restored the same
  // way.
  short_tones.on_match = detector.on_match;

  try {
    for_each_file_block(
        file, channel,
        [&](size_t index, std::span<const int16_t> b) {
          block = index;
          // i advances only past entries not yet due; erasing a due entry moves the next one into
          // place i.
          for (size_t i = 0; i < out_of_detection.size();) {
            if (out_of_detection[i].first > block) {
              ++i;
              continue;
            }
            tables->restore(out_of_detection[i].second);
            out_of_detection.erase(out_of_detection.begin() + static_cast<long>(i));
          }
          // block 0 ends at kBlockSamples / kSampleRate seconds, block n at (n + 1) times that.
          clock.set_block(block);
          detector.analyse(b, block_level(b));
          short_tones.analyse(b);
        },
        processes);
  } catch (const std::exception& e) {  // AudioError, or no pipe for ffmpeg
    fail(e.what());
    return 1;
  }
  // A file with no matches still returns 0.
  return 0;
}

}  // namespace halvik
