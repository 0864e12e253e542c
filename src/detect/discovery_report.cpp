#include "detect/discovery_report.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "audio/audio_input.h"
#include "base/config.h"

namespace halvik {

namespace {

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

double rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

const char* kind_name(DiscoveryFinding::Kind kind) {
  switch (kind) {
    case DiscoveryFinding::Kind::page:
      return "page";
    case DiscoveryFinding::Kind::long_tone:
      return "long";
    case DiscoveryFinding::Kind::single_tone:
      break;
  }
  return "single";
}

}  // namespace

std::string discovery_table(const Discovery& discovery) {
  std::string text = "start\tkind\ttone_set\thz\tlength\tgap\tb_hz\tb_length\n";
  for (const auto& f : discovery.findings) {
    text += fixed(f.tone.start, 3) + "\t" + kind_name(f.kind) + "\t" + f.tone_set + "\t" +
            fixed(f.tone.hz, 1) + "\t" + fixed(f.tone.length(), 2) + "\t";
    if (f.kind == DiscoveryFinding::Kind::page)
      text += fixed(f.gap(), 2) + "\t" + fixed(f.b.hz, 1) + "\t" + fixed(f.b.length(), 2);
    else
      text += "\t\t";
    text += "\n";
  }
  return text;
}

std::string discovery_json(const Discovery& discovery) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& f : discovery.findings) {
    nlohmann::ordered_json item;
    item["start"] = rounded(f.tone.start, 3);
    item["kind"] = kind_name(f.kind);
    if (!f.tone_set.empty()) item["tone_set"] = f.tone_set;
    item["hz"] = rounded(f.tone.hz, 1);
    item["length"] = rounded(f.tone.length(), 2);
    if (f.kind == DiscoveryFinding::Kind::page) {
      item["gap"] = rounded(f.gap(), 2);
      item["b_hz"] = rounded(f.b.hz, 1);
      item["b_length"] = rounded(f.b.length(), 2);
    }
    list.push_back(std::move(item));
  }
  return list.dump(2) + "\n";
}

int run_discover(const std::filesystem::path& workdir, const std::filesystem::path& file,
                 const DiscoverOptions& options, std::ostream& out, std::ostream& err) {
  auto fail = [&](const std::string& message) {
    err << "halvik --discover: " << message << std::endl;
    return 1;
  };
  Config config;
  const std::filesystem::path config_file = workdir / "config.cfg";
  std::error_code ec;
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
  out << (options.json ? discovery_json(discovery) : discovery_table(discovery)) << std::flush;

  for (const auto& set : discovery.tone_sets)
    if (!set.verified)
      err << "halvik --discover: " << set.name
          << " could not be kept apart from every other page of the recording" << std::endl;
  if (options.write_tones.empty()) return 0;
  if (discovery.tone_sets.empty()) {
    err << "halvik --discover: no pages found; " << options.write_tones.string()
        << " is not written" << std::endl;
    return 0;
  }
  try {
    discovered_tones_file(discovery).write(options.write_tones);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  err << "halvik --discover: wrote " << discovery.tone_sets.size() << " tone sets to "
      << options.write_tones.string() << std::endl;
  return 0;
}

}  // namespace halvik
