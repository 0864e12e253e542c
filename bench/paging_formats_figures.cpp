// How many pages of each short-tone kind the station recognises over noise
// and transmitter frequency error, beside Debian's multimon-ng on the same
// samples, and what either takes for a page in an hour without one.
//
//   build/bench/paging_formats_figures [--pages=20] [--minutes=60] [--seed=1]
//                                      [--off-tune=2] [--only=pages|hour]
//                                      [--show-misses]
//
// --off-tune=P: the transmitter error of the off-tune columns, P % each way.
// --show-misses lists every page Halvik missed and every false match; with
// HALVIK_FIGURES_SHOW_MULTIMON set, multimon-ng's output goes to stderr.
//
// Ten tone sets of every kind are in force (bench/paging_plan.h). Each page
// is a stretch of its own: speech-like sound, a pause, the page, a short
// pause and more speech; the stretches follow each other in one stream,
// which white Gaussian noise is mixed over, and which the short-tone
// detector hears block by block as a receiver would. A page counts when its
// own tone set matches between the page's first sample and three blocks
// after its last. For five-tone calls and DTMF each stretch, noise and all,
// is also written to a file, resampled to 22050 Hz by sox and decoded by
// multimon-ng; a page counts when a line of its standard holds its whole
// call (DTMF: when the keys decoded in the stretch hold its keys in order,
// one after the other). multimon-ng runs one
// demodulator at a time (`-c -a ZVEI1`, `-a CCIR` or `-a DTMF`): its ZVEI1 and
// CCIR demodulators together write into each other's lines.
//
// The noise level is given as the signal-to-noise ratio of one tone of the
// page (peak 4000, RMS 2828) to the noise in the whole 0-5512 Hz band, as
// tests/detect/detection_rate_test.cpp does; a DTMF key's two tones each
// have half that amplitude (their sum the same peak).

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio_format.h"
#include "base/process.h"
#include "detect/selcall_tables.h"
#include "detect/short_tone_detector.h"
#include "detect/tone_file.h"
#include "detect/tone_loader.h"
#include "paging_plan.h"
#include "station/station.h"
#include "support/tone_audio.h"

namespace halvik {
namespace {

using test::Samples;
namespace fs = std::filesystem;

constexpr double kToneAmplitude = 4000;  // peak; the RMS is this / sqrt(2)
constexpr double kDtmfOn = 0.1, kDtmfOff = 0.1;
constexpr double kHilowSent = bench::kHilowSeconds + 1;  // a warble of 3 s for 2 s asked

enum class Kind { hilow, pulsed, zvei1, ccir, dtmf };
struct KindInfo {
  Kind kind;
  const char* label;
  const char* prefix;    // of the tone set names
  const char* multimon;  // the label of multimon-ng's lines, nullptr: not decoded
};
constexpr KindInfo kKinds[] = {{Kind::hilow, "hi-low", "Hilow", nullptr},
                               {Kind::pulsed, "pulsed", "Pulsed", nullptr},
                               {Kind::zvei1, "ZVEI1 call", "Zvei", "ZVEI1"},
                               {Kind::ccir, "CCIR call", "Ccir", "CCIR"},
                               {Kind::dtmf, "DTMF", "Dtmf", "DTMF"}};

// The tones of a page of set `i` of `kind`, every frequency times `factor`.
Samples page_of(Kind kind, int i, double factor) {
  switch (kind) {
    case Kind::hilow:
      return test::hilow(bench::hilow_hi(i) * factor, bench::hilow_low(i) * factor,
                         bench::hilow_period(i), kHilowSent, kToneAmplitude);
    case Kind::pulsed:
      return test::pulsed(bench::pulse_hz(i) * factor, bench::pulse_on(i), bench::pulse_off(i),
                          bench::pulse_count(i), kToneAmplitude);
    case Kind::zvei1:
    case Kind::ccir:
      return test::selcall_call(
          kind == Kind::zvei1 ? SelcallStandard::zvei1 : SelcallStandard::ccir,
          kind == Kind::zvei1 ? bench::kZvei1Calls[i] : bench::kCcirCalls[i],
          {.tone_seconds = 0,
           .pause_seconds = 0,
           .frequency_factor = factor,
           .amplitude = kToneAmplitude});
    case Kind::dtmf: {
      std::vector<test::ToneStep> steps;
      for (const char* key = bench::kDtmfKeys[i]; *key; ++key) {
        const DtmfTones tones = dtmf_tones(*key).value();
        steps.push_back(
            {.hz = tones.row * factor, .seconds = kDtmfOn, .hz2 = tones.column * factor});
        steps.push_back({.hz = 0, .seconds = kDtmfOff, .hz2 = 0});
      }
      return test::tone_steps(steps, kToneAmplitude);
    }
  }
  return {};
}

std::string set_name(Kind kind, int i) {
  for (const KindInfo& k : kKinds)
    if (k.kind == kind) return k.prefix + std::to_string(i);
  return {};
}

// ------------------------------------------------------------ multimon-ng

class Multimon {
 public:
  Multimon()
      : dir_(fs::temp_directory_path() / ("halvik-paging-figures-" + std::to_string(getpid()))) {
    fs::create_directories(dir_);
  }
  ~Multimon() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // What multimon-ng's demodulator `demod` (ZVEI1, CCIR, DTMF) prints for
  // `samples` (11025 Hz), as (label, value) pairs. One demodulator a run:
  // multimon-ng's ZVEI1 and CCIR demodulators run together write into each
  // other's lines ("ZVEI1: 21CCIR: F3E5" for the ZVEI1 call 21335).
  std::vector<std::pair<std::string, std::string>> decode(const Samples& samples,
                                                          const std::string& demod) {
    const fs::path in = dir_ / "in.raw", out = dir_ / "out.raw";
    {
      std::ofstream f(in, std::ios::binary);
      f.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(int16_t)));
    }
    const ProgramEnd sox =
        run_to_end(system_processes(),
                   {"sox", "-t",     "raw", "-r",        "11025", "-e",  "signed",    "-b",
                    "16",  "-c",     "1",   in.string(), "-t",    "raw", "-r",        "22050",
                    "-e",  "signed", "-b",  "16",        "-c",    "1",   out.string()});
    if (sox.status != 0) throw std::runtime_error("sox failed: " + sox.messages);
    auto child = system_processes().start_reading(
        {"multimon-ng", "-q", "-c", "-a", demod, "-t", "raw", out.string()});
    std::string text;
    char buf[4096];
    while (size_t n = child->read(buf, sizeof buf)) text.append(buf, n);
    if (child->exit_status() != 0)
      throw std::runtime_error("multimon-ng failed: " + child->messages());
    if (std::getenv("HALVIK_FIGURES_SHOW_MULTIMON")) std::fprintf(stderr, "[%s]\n", text.c_str());
    return parse(text);
  }

  // multimon-ng ends some lines without a newline ("ZVEI1: 12345CCIR: F"):
  // each value runs from its label to the next label or white space.
  static std::vector<std::pair<std::string, std::string>> parse(const std::string& text) {
    static const char* const labels[] = {"ZVEI1: ", "CCIR: ", "DTMF: "};
    std::vector<std::pair<size_t, std::string>> found;  // position, label
    for (const char* label : labels)
      for (size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + 1))
        found.emplace_back(at, std::string(label, std::strlen(label) - 2));
    std::sort(found.begin(), found.end());
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < found.size(); ++i) {
      const size_t from = found[i].first + found[i].second.size() + 2;
      size_t to = i + 1 < found.size() ? found[i + 1].first : text.size();
      std::string value = text.substr(from, to - from);
      const size_t space = value.find_first_of(" \t\r\n");
      if (space != std::string::npos) value.resize(space);
      out.emplace_back(found[i].second, value);
    }
    return out;
  }

 private:
  fs::path dir_;
};

// A five-tone call as decoded: the repeat symbol E replaced by the digit before it.
std::string resolve_repeats(const std::string& value) {
  std::string out;
  for (char c : value) out += (c == 'E' && !out.empty()) ? out.back() : c;
  return out;
}

// The DTMF keys of the decoded lines, one after the other.
std::string dtmf_keys(const std::vector<std::pair<std::string, std::string>>& lines) {
  std::string keys;
  for (const auto& [label, value] : lines)
    if (label == "DTMF") keys += value;
  return keys;
}

bool multimon_heard(Kind kind, int i,
                    const std::vector<std::pair<std::string, std::string>>& lines) {
  if (kind == Kind::dtmf) return dtmf_keys(lines).find(bench::kDtmfKeys[i]) != std::string::npos;
  const std::string label = kind == Kind::zvei1 ? "ZVEI1" : "CCIR";
  const std::string call = kind == Kind::zvei1 ? bench::kZvei1Calls[i] : bench::kCcirCalls[i];
  for (const auto& [l, value] : lines)
    if (l == label && resolve_repeats(value).find(call) != std::string::npos) return true;
  return false;
}

// ------------------------------------------------------------ the station's detector

struct Match {
  std::string name;
  size_t at;  // the end of the matching block, in samples
};

class Listener {
 public:
  Listener() : station_(fs::temp_directory_path()) {
    station_.settings.update([](Config& c) {
      c.audio_threshold = Number(1000LL);
      c.tone_offset = 0;
    });
    const BuiltTones built =
        build_tone_tables(ToneFile::parse(bench::paging_plan_tones_cfg(false)));
    if (!built.refused.empty()) throw std::runtime_error("tone set refused: " + built.refused[0]);
    station_.tones.publish(built.tables);
  }

  // The matches of the short-tone detector over `signal`, fed block by block.
  std::vector<Match> listen(const Samples& signal) {
    ShortToneDetector detector(
        DetectorContext{station_.settings, station_.tones, station_.clock, station_.freq},
        {.print_found_lines = false, .take_out_on_match = false});
    std::vector<Match> matches;
    size_t block_end = 0;
    detector.on_match = [&](const std::string& name) { matches.push_back({name, block_end}); };
    for (size_t at = 0; at + kBlockSamples <= signal.size(); at += kBlockSamples) {
      block_end = at + kBlockSamples;
      detector.analyse(std::span<const int16_t>(signal.data() + at, kBlockSamples));
    }
    return matches;
  }

 private:
  Station station_;
};

// ------------------------------------------------------------ one condition

struct Outcome {
  int halvik = 0;                   // pages recognised as their own tone set
  int multimon = -1;                // pages multimon-ng decoded; -1: not a kind it decodes
  int halvik_false = 0;             // matches of another set, or outside every page
  int halvik_again = 0;             // a page's own set matching it once more
  std::vector<std::string> misses;  // what Halvik missed, one line each
};

struct Options {
  int pages = 20;
  int minutes = 60;
  unsigned seed = 1;
  double off_tune = 2;  // per cent
  std::string only;
  bool show_misses = false;
};

Outcome run_condition(Listener& listener, Multimon& multimon, const KindInfo& kind, double snr_db,
                      double error, const Options& options) {
  std::mt19937 random(options.seed * 7919 + static_cast<unsigned>(kind.kind) * 131 +
                      static_cast<unsigned>(std::lround((error + 1) * 100)));
  std::uniform_real_distribution<double> uniform(0, 1);
  struct Sent {
    int set;
    size_t stretch_from, from, to, stretch_to;
  };
  std::vector<Sent> sent;
  Samples signal;
  auto append = [&](const Samples& s) { signal.insert(signal.end(), s.begin(), s.end()); };
  for (int p = 0; p < options.pages; ++p) {
    const int set = p % bench::kSetsPerKind;
    const unsigned voice_seed = options.seed * 1000 + static_cast<unsigned>(p);
    Sent s{set, signal.size(), 0, 0, 0};
    append(test::voice(2 + 2 * uniform(random), voice_seed));
    append(test::silence(0.2 + 0.5 * uniform(random)));
    s.from = signal.size();
    append(page_of(kind.kind, set, 1 + error));
    s.to = signal.size() + 3 * kBlockSamples;
    append(test::silence(0.1 + 0.4 * uniform(random)));
    append(test::voice(4, voice_seed + 500));
    s.stretch_to = signal.size();
    sent.push_back(s);
  }
  append(test::silence(1));
  if (!std::isnan(snr_db)) {
    const double noise_rms = kToneAmplitude / std::sqrt(2.0) / std::pow(10, snr_db / 20);
    signal = test::mix(signal, test::gaussian_noise(double(signal.size()) / kSampleRate, noise_rms,
                                                    options.seed * 31 + 5));
  }

  Outcome outcome;
  std::vector<int> heard(sent.size(), 0);
  std::vector<std::string> other(sent.size());  // another set matched during the page
  for (const Match& m : listener.listen(signal)) {
    bool own = false;
    for (size_t i = 0; i < sent.size() && !own; ++i) {
      if (m.at <= sent[i].from || m.at > sent[i].to) continue;
      if (m.name == set_name(kind.kind, sent[i].set)) {
        own = true;
        ++heard[i];
      } else {
        other[i] += " " + m.name;
      }
    }
    if (!own) {
      ++outcome.halvik_false;
      char at[32];
      std::snprintf(at, sizeof at, " at %.2f s", double(m.at) / kSampleRate);
      std::string during = ", in speech";
      for (const Sent& s : sent)
        if (m.at > s.from && m.at <= s.to)
          during = ", during the page of " + set_name(kind.kind, s.set);
      outcome.misses.push_back("false match of " + m.name + at + during);
    }
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    if (heard[i] > 0) {
      ++outcome.halvik;
      outcome.halvik_again += heard[i] - 1;
    }
  }

  std::vector<bool> decoded(sent.size(), false);
  if (kind.multimon) {
    outcome.multimon = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      const Samples stretch(signal.begin() + static_cast<long>(sent[i].stretch_from),
                            signal.begin() + static_cast<long>(sent[i].stretch_to));
      decoded[i] = multimon_heard(kind.kind, sent[i].set, multimon.decode(stretch, kind.multimon));
      outcome.multimon += decoded[i] ? 1 : 0;
    }
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    if (heard[i] > 0) continue;
    std::string line = set_name(kind.kind, sent[i].set) + " page " + std::to_string(i);
    if (!other[i].empty()) line += ", taken for" + other[i];
    if (kind.multimon) line += decoded[i] ? " (multimon-ng decoded it)" : " (multimon-ng too)";
    outcome.misses.push_back(line);
  }
  return outcome;
}

std::string level_name(double snr_db) {
  if (std::isnan(snr_db)) return "clean";
  char text[16];
  std::snprintf(text, sizeof text, "%+.0f dB", snr_db);
  return text;
}

void run_pages(const Options& options) {
  Listener listener;
  Multimon multimon;
  const double levels[] = {std::nan(""), 20, 10, 6, 3, 0, -3, -6, -10};
  const double errors[] = {0, -options.off_tune / 100, options.off_tune / 100};
  std::printf(
      "| Kind | SNR | Halvik 0 | multimon-ng 0 | Halvik -%g %% | multimon-ng -%g %% | "
      "Halvik +%g %% | multimon-ng +%g %% | Halvik false / again |\n",
      options.off_tune, options.off_tune, options.off_tune, options.off_tune);
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  std::vector<std::string> misses;
  for (const KindInfo& kind : kKinds) {
    for (double level : levels) {
      std::string row = std::string("| ") + kind.label + " | " + level_name(level);
      int halvik_false = 0, again = 0;
      for (double error : errors) {
        const Outcome o = run_condition(listener, multimon, kind, level, error, options);
        char cell[64];
        std::snprintf(cell, sizeof cell, " | %d/%d | ", o.halvik, options.pages);
        row += cell;
        if (o.multimon >= 0)
          std::snprintf(cell, sizeof cell, "%d/%d", o.multimon, options.pages);
        else
          std::snprintf(cell, sizeof cell, "n/a");
        row += cell;
        halvik_false += o.halvik_false;
        again += o.halvik_again;
        char error_name[16];
        std::snprintf(error_name, sizeof error_name, "%+g %%", error * 100);
        for (const std::string& m : o.misses)
          misses.push_back(std::string(kind.label) + ", " + level_name(level) + ", " + error_name +
                           ": " + m);
      }
      std::printf("%s | %d / %d |\n", row.c_str(), halvik_false, again);
      std::fflush(stdout);
    }
  }
  if (options.show_misses) {
    std::printf("\nMissed by Halvik:\n");
    for (const std::string& m : misses) std::printf("  %s\n", m.c_str());
  }
}

// ------------------------------------------------------------ the hour without a page

// `minutes` of what a channel carries between pages: each minute 45 s of
// speech-like sound over light noise (RMS 500), then 15 s of an open
// squelch's loud noise alone (RMS 2800).
Samples pageless(int minutes, unsigned seed) {
  Samples out;
  out.reserve(static_cast<size_t>(minutes * 60 * kSampleRate) + kBlockSamples);
  for (int m = 0; m < minutes; ++m) {
    const unsigned s = seed * 10000 + static_cast<unsigned>(m);
    const Samples speech = test::mix(test::voice(45, s), test::gaussian_noise(45, 500, s));
    const Samples hiss = test::gaussian_noise(15, 2800, s + 5000);
    out.insert(out.end(), speech.begin(), speech.end());
    out.insert(out.end(), hiss.begin(), hiss.end());
  }
  return out;
}

void run_hour(const Options& options) {
  const Samples signal = pageless(options.minutes, options.seed);
  Listener listener;
  const std::vector<Match> matches = listener.listen(signal);
  std::printf("\n%d minutes of speech and noise, no page, 50 short-tone sets in force\n",
              options.minutes);
  std::printf("Halvik matches: %zu\n", matches.size());
  for (const Match& m : matches)
    std::printf("  %s at %.1f s\n", m.name.c_str(), double(m.at) / kSampleRate);

  Multimon multimon;
  std::vector<std::pair<std::string, std::string>> lines;
  for (const char* demod : {"ZVEI1", "CCIR", "DTMF"})
    for (auto& line : multimon.decode(signal, demod)) lines.push_back(std::move(line));
  int selcall_lines = 0, selcall_five = 0, dtmf_configured = 0;
  std::map<std::string, int> selcall_values;
  for (const auto& [label, value] : lines) {
    if (label == "DTMF") continue;
    ++selcall_lines;
    if (resolve_repeats(value).size() >= 5) {
      ++selcall_five;
      ++selcall_values[label + ": " + value];
    }
  }
  const std::string keys = dtmf_keys(lines);
  for (const char* configured : bench::kDtmfKeys)
    for (size_t at = keys.find(configured); at != std::string::npos;
         at = keys.find(configured, at + 1))
      ++dtmf_configured;
  std::printf(
      "multimon-ng: %d ZVEI1/CCIR lines, %d of them of 5 digits or more; %zu DTMF keys, "
      "%d configured DTMF sequences among them\n",
      selcall_lines, selcall_five, keys.size(), dtmf_configured);
  for (const auto& [value, count] : selcall_values) std::printf("  %s x%d\n", value.c_str(), count);
  if (!keys.empty()) std::printf("  DTMF keys: %.200s\n", keys.c_str());
}

}  // namespace
}  // namespace halvik

int main(int argc, char** argv) {
  halvik::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      const size_t n = std::strlen(name);
      return arg.compare(0, n, name) == 0 ? argv[i] + n : nullptr;
    };
    if (const char* v = value("--pages=")) {
      options.pages = std::atoi(v);
    } else if (const char* v = value("--minutes=")) {
      options.minutes = std::atoi(v);
    } else if (const char* v = value("--seed=")) {
      options.seed = static_cast<unsigned>(std::atoi(v));
    } else if (const char* v = value("--off-tune=")) {
      options.off_tune = std::atof(v);
    } else if (const char* v = value("--only=")) {
      options.only = v;
    } else if (arg == "--show-misses") {
      options.show_misses = true;
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--pages=N] [--minutes=N] [--seed=N] [--off-tune=P] [--only=pages|hour] "
          "[--show-misses]\n",
          argv[0]);
      return 2;
    }
  }
  if (options.pages < 1 || options.minutes < 1 ||
      !(options.off_tune >= 0 && options.off_tune < 50)) {
    std::fprintf(stderr, "--pages and --minutes must be at least 1, --off-tune 0 to 50\n");
    return 2;
  }
  try {
    if (options.only != "hour") halvik::run_pages(options);
    if (options.only != "pages") halvik::run_hour(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
