/*
 * Formats tone-discovery findings as a tab-separated table or a JSON array, and runs the
 * --discover command. run_discover reads config.cfg only when it exists, applies the channel
 * override, refuses to replace an existing output file unless forced, runs discover_tones and
 * prints the findings to `out`. It then warns on `err` about each unverified tone set and writes
 * the tones.cfg asked for when at least one set was found. The table and the JSON take the same
 * fields per kind from each finding, the JSON adding some the table leaves out.
 */
#include "detect/discovery_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "audio/audio_input.h"
#include "base/config.h"
#include "base/text_form.h"

namespace halvik {

namespace {

// Rounds half away from zero at the given number of decimals: rounded(0.2456, 3) is round(245.6) /
// 1000 = 0.246.
double rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

// single_tone breaks out to the final return, so every kind has a name.
const char* kind_name(DiscoveryFinding::Kind kind) {
  switch (kind) {
    case DiscoveryFinding::Kind::page:
      return "page";
    case DiscoveryFinding::Kind::long_tone:
      return "long";
    case DiscoveryFinding::Kind::hilow:
      return "hilow";
    case DiscoveryFinding::Kind::pulsed:
      return "pulsed";
    case DiscoveryFinding::Kind::selcall:
      return "selcall";
    case DiscoveryFinding::Kind::dtmf:
      return "dtmf";
    case DiscoveryFinding::Kind::single_tone:
      break;
  }
  return "single";
}

// What the short-tone pass heard, in words: "ZVEI1 21345", "123#",
// "period 0.25", "5 x 0.20 on 0.30 off"; empty for the block detector's kinds.
std::string short_tone_detail(const DiscoveryFinding& f) {
  const ShortToneHeard& h = f.heard;
  // The block detector's kinds fall through to the empty text, so their table lines get no ninth
  // field.
  switch (f.kind) {
    case DiscoveryFinding::Kind::hilow:
      return "period " + fixed_text(h.period, 2);
    case DiscoveryFinding::Kind::pulsed:
      return std::to_string(h.count) + " x " + fixed_text(h.on, 2) + " on " + fixed_text(h.off, 2) +
             " off";
    case DiscoveryFinding::Kind::selcall:
      return h.standard + " " + h.digits;
    case DiscoveryFinding::Kind::dtmf:
      return h.digits;
    case DiscoveryFinding::Kind::page:
    case DiscoveryFinding::Kind::long_tone:
    case DiscoveryFinding::Kind::single_tone:
      break;
  }
  return "";
}

}  // namespace

std::string discovery_table(const Discovery& discovery) {
  // The header names eight columns; the ninth, short-tone field has no header.
  std::string text = "start\tkind\ttone_set\thz\tlength\tgap\tb_hz\tb_length\n";
  for (const auto& f : discovery.findings) {
    const std::string detail = short_tone_detail(f);
    // Selective calls and DTMF leave the hz field empty but keep its tab, so later columns stay
    // aligned.
    const bool no_hz =
        f.kind == DiscoveryFinding::Kind::selcall || f.kind == DiscoveryFinding::Kind::dtmf;
    text += fixed_text(f.tone.start, 3) + "\t" + kind_name(f.kind) + "\t" + f.tone_set + "\t" +
            (no_hz ? "" : fixed_text(f.tone.hz, 1)) + "\t" + fixed_text(f.tone.length(), 2) + "\t";
    // The tab after length is already written, so each branch supplies exactly gap, b_hz and
    // b_length: a hi-low gives an empty gap and empty b_length around its lower tone, other kinds
    // give three empty fields.
    if (f.kind == DiscoveryFinding::Kind::page)
      text += fixed_text(f.gap(), 2) + "\t" + fixed_text(f.b.hz, 1) + "\t" +
              fixed_text(f.b.length(), 2);
    else if (f.kind == DiscoveryFinding::Kind::hilow)
      text += "\t" + fixed_text(f.heard.low_hz, 1) + "\t";
    else
      text += "\t\t";
    // The detail becomes a ninth field only when there is one.
    if (!detail.empty()) text += "\t" + detail;
    text += "\n";
  }
  return text;
}

std::string discovery_json(const Discovery& discovery) {
  // ordered_json keeps insertion order, so each object lists start, kind and tone_set first, then
  // the kind's own keys.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& f : discovery.findings) {
    nlohmann::ordered_json item;
    item["start"] = rounded(f.tone.start, 3);
    item["kind"] = kind_name(f.kind);
    // The tone_set key is left out when the finding belongs to no set.
    if (!f.tone_set.empty()) item["tone_set"] = f.tone_set;
    const ShortToneHeard& h = f.heard;
    switch (f.kind) {
      case DiscoveryFinding::Kind::page:
      case DiscoveryFinding::Kind::long_tone:
      case DiscoveryFinding::Kind::single_tone:
        // A hi-low and a pulsed tone take their frequencies from what the short-tone pass heard
        // rather than from the tone's hz; selective calls and DTMF get none.
        item["hz"] = rounded(f.tone.hz, 1);
        item["length"] = rounded(f.tone.length(), 2);
        if (f.kind == DiscoveryFinding::Kind::page) {
          item["gap"] = rounded(f.gap(), 2);
          item["b_hz"] = rounded(f.b.hz, 1);
          item["b_length"] = rounded(f.b.length(), 2);
        }
        break;
      case DiscoveryFinding::Kind::hilow:
        item["length"] = rounded(f.tone.length(), 2);
        item["hi_hz"] = rounded(h.hz, 1);
        item["low_hz"] = rounded(h.low_hz, 1);
        item["period"] = rounded(h.period, 3);
        break;
      case DiscoveryFinding::Kind::pulsed:
        item["length"] = rounded(f.tone.length(), 2);
        item["hz"] = rounded(h.hz, 1);
        item["on"] = rounded(h.on, 3);
        item["off"] = rounded(h.off, 3);
        item["count"] = h.count;
        break;
      case DiscoveryFinding::Kind::selcall:
        item["length"] = rounded(f.tone.length(), 2);
        item["standard"] = h.standard;
        item["digits"] = h.digits;
        break;
      case DiscoveryFinding::Kind::dtmf:
        item["length"] = rounded(f.tone.length(), 2);
        item["digits"] = h.digits;
        break;
    }
    list.push_back(std::move(item));
  }
  // Pretty-printed with two-space indents and ended with a newline, as the table is.
  return list.dump(2) + "\n";
}

int run_discover(const std::filesystem::path& workdir, const std::filesystem::path& file,
                 const DiscoverOptions& options, std::ostream& out, std::ostream& err) {
  // Returns 1 so that each failure can end run_discover as `return fail(...)`.
  auto fail = [&](const std::string& message) {
    err << "halvik --discover: " << message << std::endl;
    return 1;
  };
  Config config;
  const std::filesystem::path config_file = workdir / "config.cfg";
  std::error_code ec;
  // A missing config.cfg is not an error: the defaults of Config stand. With an error code, a
  // failed check counts as absent rather than throwing.
  if (std::filesystem::exists(config_file, ec)) {
    ConfigLoad load;
    try {
      load = read_config(config_file);
    } catch (const std::exception& e) {
      return fail("cannot read config.cfg: " + std::string(e.what()));
    }
    if (load.problem) return fail(*load.problem);
    config = std::move(load.config);
  }
  if (!options.channel.empty()) config.audio_channel = options.channel;
  // is_symlink is checked as well because exists follows links and is false for a dangling one;
  // such a link still counts as existing.
  if (!options.write_tones.empty() && !options.force &&
      (std::filesystem::exists(options.write_tones, ec) ||
       std::filesystem::is_symlink(options.write_tones, ec)))
    return fail(options.write_tones.string() +
                " exists; it is left as it is (--force replaces it)");

  Discovery discovery;
  try {
    discovery = discover_tones(file, config);
  } catch (const std::exception& e) {  // AudioError, or no pipe for ffmpeg
    return fail(e.what());
  }
  // The findings are flushed before any message goes to `err`, so both keep their order when they
  // share a terminal.
  out << (options.json ? discovery_json(discovery) : discovery_table(discovery)) << std::flush;

  for (const auto& set : discovery.tone_sets) {
    if (set.verified) continue;
    // The sets of the short-tone detector's kinds have a type.
    const bool short_tone = std::any_of(set.keys.begin(), set.keys.end(),
                                        [](const auto& key) { return key.first == "type"; });
    err << "halvik --discover: " << set.name
        << (short_tone ? " is not recognised by the short-tone detector at each of its pages "
                         "alone; check it before use"
                       : " could not be kept apart from every other page of the recording")
        << std::endl;
  }
  // Without an output file the run succeeds once the findings are printed.
  if (options.write_tones.empty()) return 0;
  // Nothing is written when no sets were found, and this still returns 0.
  if (discovery.tone_sets.empty()) {
    err << "halvik --discover: no pages found; " << options.write_tones.string()
        << " is not written" << std::endl;
    return 0;
  }
  try {
    // A failed write returns 1 after its message; success is reported on `err` so `out` holds only
    // the findings.
    discovered_tones_file(discovery).write(options.write_tones);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  err << "halvik --discover: wrote " << discovery.tone_sets.size() << " tone sets to "
      << options.write_tones.string() << std::endl;
  return 0;
}

}  // namespace halvik
