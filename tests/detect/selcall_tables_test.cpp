/*
 * Checks the selective-call tables: digits turned into symbols with the repeat symbol, digit
 * validation, each standard's sixteen tones and its lookup by name, the symbol characters, and the
 * DTMF key grid. It then checks the generated test signals by finding, with a Goertzel filter,
 * which candidate frequency is strongest in each tone's span, and by measuring the RMS of tones
 * and pauses.
 */
#include "detect/selcall_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <stdexcept>

#include "audio/audio_format.h"
#include "support/tone_audio.h"

namespace halvik {
namespace {

constexpr int E = kSelcallRepeat;

// Each digit is compared with the symbol sent just before it, not with the digit before it: in
// "11111" the second 1 becomes E, so the third 1 follows E and is sent as 1.
TEST(SelcallSymbols, ADigitEqualToTheToneBeforeIsSentAsTheRepeatTone) {
  struct Case {
    const char* digits;
    std::vector<int> symbols;
  } cases[] = {
      {"21335", {2, 1, 3, E, 5}},
      {"12345", {1, 2, 3, 4, 5}},
      {"11111", {1, E, 1, E, 1}},  // the third 1 follows E, so it is sent as itself
      {"12211", {1, 2, E, 1, E}},
      {"00", {0, E}},
      {"7", {7}},
  };
  for (const auto& c : cases) EXPECT_EQ(selcall_symbols(c.digits), c.symbols) << c.digits;
}

// The empty call is refused as well; selcall_digits_problem gives a message, and selcall_symbols
// throws on the same input.
TEST(SelcallSymbols, OnlyDigitsAreDialled) {
  for (const char* digits : {"", "12A45", "1234E", "12 45", "12-45", "\x01"}) {
    EXPECT_TRUE(selcall_digits_problem(digits).has_value()) << digits;
    EXPECT_THROW(selcall_symbols(digits), std::invalid_argument) << digits;
  }
  EXPECT_EQ(selcall_digits_problem("0123456789"), std::nullopt);
  // A control character is named by its numeric code in the message.
  EXPECT_EQ(selcall_digits_problem("1\x01"),
            "the call \"1\x01\" holds a character of code 1, not a digit 0-9");
}

// Digit 0 is hz[0], A is hz[10], F is hz[15] and the repeat tone sits at index kSelcallRepeat;
// lookup by name ignores case.
TEST(SelcallTables, EveryStandardByNameWithItsTonesAndLength) {
  struct Case {
    SelcallStandard standard;
    const char* name;
    double zero, one, a, repeat, f;
    double tone_seconds;
  } cases[] = {
      {SelcallStandard::zvei1, "ZVEI1", 2400, 1060, 2800, 2600, 680, 0.070},
      {SelcallStandard::zvei2, "ZVEI2", 2400, 1060, 885, 970, 2600, 0.070},
      {SelcallStandard::zvei3, "ZVEI3", 2400, 1060, 885, 970, 2600, 0.070},
      {SelcallStandard::ccir, "CCIR", 1981, 1124, 2400, 2110, 1055, 0.100},
      {SelcallStandard::eea, "EEA", 1981, 1124, 1055, 2110, 2247, 0.040},
      {SelcallStandard::eia, "EIA", 600, 741, 2151, 459, 1091, 0.033},
  };
  // Ensures every entry of kSelcallStandards has a case here.
  ASSERT_EQ(std::size(cases), kSelcallStandards.size());
  for (const auto& c : cases) {
    const SelcallTable& t = selcall_table(c.standard);
    EXPECT_EQ(t.name, c.name);
    EXPECT_EQ(selcall_standard_named(c.name), c.standard);
    std::string lower = c.name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
    EXPECT_EQ(selcall_standard_named(lower), c.standard);
    EXPECT_EQ(t.hz[0], c.zero) << c.name;
    EXPECT_EQ(t.hz[1], c.one) << c.name;
    EXPECT_EQ(t.hz[10], c.a) << c.name;
    EXPECT_EQ(t.hz[size_t(kSelcallRepeat)], c.repeat) << c.name;
    EXPECT_EQ(t.hz[15], c.f) << c.name;
    EXPECT_EQ(t.tone_seconds, c.tone_seconds) << c.name;
    // Sixteen different tones, every one a tone the station hears.
    EXPECT_EQ(std::set<double>(t.hz.begin(), t.hz.end()).size(), kSelcallSymbols) << c.name;
    // Each tone must lie above 300 Hz and below half the sample rate.
    for (double hz : t.hz) EXPECT_TRUE(hz > 300 && hz < kSampleRate / 2.0) << c.name << " " << hz;
  }
  // Names must match whole: a prefix, an unknown number or a trailing space gives no standard.
  for (const char* name : {"", "ZVEI", "ZVEI4", "DZVEI", "PZVEI", "CCIR "})
    EXPECT_EQ(selcall_standard_named(name), std::nullopt) << name;
  EXPECT_EQ(selcall_standard_names(), "ZVEI1, ZVEI2, ZVEI3, CCIR, EEA, EIA");
}

TEST(SelcallTables, TheCallsFrequencies) {
  // "21335" gives symbols 2, 1, 3, E, 5, so the fourth frequency is the standard's repeat tone;
  // for EIA "99" the second 9 is sent as the repeat tone, 459 Hz.
  EXPECT_EQ(selcall_frequencies(SelcallStandard::ccir, "21335"),
            (std::vector<double>{1197, 1124, 1275, 2110, 1446}));
  EXPECT_EQ(selcall_frequencies(SelcallStandard::zvei1, "21335"),
            (std::vector<double>{1160, 1060, 1270, 2600, 1530}));
  EXPECT_EQ(selcall_frequencies(SelcallStandard::eia, "99"), (std::vector<double>{1869, 459}));
}

TEST(SelcallTables, SymbolCharacters) {
  // Every symbol survives the round trip to its character and back, in upper and in lower case.
  for (int symbol = 0; symbol < int(kSelcallSymbols); ++symbol) {
    const char c = selcall_symbol_char(symbol);
    EXPECT_EQ(selcall_symbol(c), symbol);
    EXPECT_EQ(selcall_symbol(static_cast<char>(std::tolower(c))), symbol);
  }
  EXPECT_EQ(selcall_symbol_char(kSelcallRepeat), 'E');
  for (char c : {'G', 'g', ' ', '*', '#', '\0'}) EXPECT_EQ(selcall_symbol(c), std::nullopt);
}

TEST(Dtmf, EveryKeyHasItsRowAndColumn) {
  struct Case {
    char key;
    double row, column;
  } cases[] = {
      {'1', 697, 1209}, {'2', 697, 1336}, {'3', 697, 1477}, {'A', 697, 1633}, {'4', 770, 1209},
      {'5', 770, 1336}, {'6', 770, 1477}, {'B', 770, 1633}, {'7', 852, 1209}, {'8', 852, 1336},
      {'9', 852, 1477}, {'C', 852, 1633}, {'*', 941, 1209}, {'0', 941, 1336}, {'#', 941, 1477},
      {'D', 941, 1633}, {'a', 697, 1633}, {'d', 941, 1633},
  };
  // Lower-case letters name the same keys; E is no DTMF key.
  for (const auto& c : cases) EXPECT_EQ(dtmf_tones(c.key), (DtmfTones{c.row, c.column})) << c.key;
  for (char c : {'E', 'e', 'x', ' ', '\0', '+'}) EXPECT_EQ(dtmf_tones(c), std::nullopt) << c;
  EXPECT_EQ(dtmf_digits_problem("0123456789ABCDabcd*#"), std::nullopt);
  EXPECT_TRUE(dtmf_digits_problem("").has_value());
  EXPECT_TRUE(dtmf_digits_problem("12E").has_value());
}

// The generated signals of tests/support/tone_audio.h, checked tone by tone:
// in each tone's samples (its edges left out) the expected frequency is the
// strongest of the candidates.

// The power of `samples[begin, end)` at `hz` (Goertzel).
double power_at(const test::Samples& samples, size_t begin, size_t end, double hz) {
  // The second-order recurrence s0 = x + coeff*s1 - s2 with coeff = 2cos(2*pi*hz/rate) leaves,
  // after the last sample, s1 and s2 from which the squared magnitude at hz follows without
  // needing hz to fall on a DFT bin.
  const double coeff = 2 * std::cos(2 * std::numbers::pi * hz / kSampleRate);
  double s1 = 0, s2 = 0;
  for (size_t n = begin; n < end; ++n) {
    const double s0 = samples[n] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// The candidate strongest in the middle of the span [from, from + seconds).
template <typename Candidates>
double strongest(const test::Samples& samples, double from, double seconds,
                 const Candidates& candidates) {
  // Only the middle 80 % of the span is measured, so the edges of neighbouring tones do not count.
  const auto begin = static_cast<size_t>(std::lround((from + seconds * 0.1) * kSampleRate));
  const auto end = static_cast<size_t>(std::lround((from + seconds * 0.9) * kSampleRate));
  // Starting best_power at -1 lets the first candidate win even when every power is zero.
  double best = 0, best_power = -1;
  for (double hz : candidates) {
    const double p = power_at(samples, begin, end, hz);
    if (p > best_power) best_power = p, best = hz;
  }
  return best;
}

double rms_of(const test::Samples& s, double from, double seconds) {
  const auto begin = static_cast<size_t>(std::lround(from * kSampleRate));
  const auto end = static_cast<size_t>(std::lround((from + seconds) * kSampleRate));
  return test::rms(test::Samples(s.begin() + long(begin), s.begin() + long(end)));
}

TEST(ToneSignals, ASelcallCallSoundsItsTonesInTurn) {
  struct Case {
    double tone_seconds, pause_seconds, factor;
  } sends[] = {{0, 0, 1}, {0.1, 0.5, 1}, {0, 0.2, 1.015}, {0, 0, 0.985}};
  for (SelcallStandard standard : kSelcallStandards) {
    const SelcallTable& table = selcall_table(standard);
    for (const auto& send : sends) {
      const test::Samples call = test::selcall_call(standard, "21335",
                                                    {.tone_seconds = send.tone_seconds,
                                                     .pause_seconds = send.pause_seconds,
                                                     .frequency_factor = send.factor,
                                                     .amplitude = 8000});
      // A tone length of 0 asks for the standard's own length; the pause follows the five tones
      // once, so the call lasts 5*length + pause.
      const double length = send.tone_seconds > 0 ? send.tone_seconds : table.tone_seconds;
      EXPECT_EQ(call.size(), size_t(std::lround((5 * length + send.pause_seconds) * kSampleRate)))
          << table.name;
      std::vector<double> candidates;
      // The candidates are scaled by the same factor as the sent tones, so the strongest must
      // equal the product exactly.
      for (double hz : table.hz) candidates.push_back(hz * send.factor);
      const std::vector<int> expected = {2, 1, 3, E, 5};
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(strongest(call, double(i) * length, length, candidates),
                  table.hz[size_t(expected[i])] * send.factor)
            << table.name << " tone " << i;
        // A sine of peak 8000 has an RMS of 8000/sqrt(2), about 5657; 150 allows for the tone
        // edges.
        EXPECT_NEAR(rms_of(call, double(i) * length, length), 8000 / std::sqrt(2.0), 150);
      }
      if (send.pause_seconds > 0) {
        EXPECT_EQ(rms_of(call, 5 * length, send.pause_seconds), 0) << table.name;
      }
    }
  }
}

TEST(ToneSignals, DtmfKeysSoundTheirRowAndColumn) {
  const std::string keys = "159D*0#";
  // Each key sounds for 0.08 s and is followed by 0.05 s of silence, so key i starts at i*0.13 s;
  // seven keys make 0.91 s.
  const test::Samples signal = test::dtmf(keys, 0.08, 0.05);
  EXPECT_EQ(signal.size(), size_t(std::lround(keys.size() * 0.13 * kSampleRate)));
  for (size_t i = 0; i < keys.size(); ++i) {
    const double at = double(i) * 0.13;
    const DtmfTones tones = dtmf_tones(keys[i]).value();
    // The row and the column are each picked among their own four frequencies.
    EXPECT_EQ(strongest(signal, at, 0.08, kDtmfRows), tones.row) << keys[i];
    EXPECT_EQ(strongest(signal, at, 0.08, kDtmfColumns), tones.column) << keys[i];
    EXPECT_EQ(rms_of(signal, at + 0.08, 0.05), 0) << keys[i];
  }
  // E is no DTMF key, so the generator refuses the string.
  EXPECT_THROW(test::dtmf("1E"), std::invalid_argument);
}

TEST(ToneSignals, AHilowWarbleAlternatesForItsLength) {
  // Tones of 0.25 s for 2.1 s: eight whole tones, then 0.1 s of a ninth, which as an even index is
  // 1200 Hz again.
  const test::Samples warble = test::hilow(1200, 800, 0.25, 2.1);
  EXPECT_EQ(warble.size(), size_t(std::lround(2.1 * kSampleRate)));
  const double both[] = {1200, 800};
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(strongest(warble, i * 0.25, 0.25, both), i % 2 == 0 ? 1200 : 800) << i;
  EXPECT_EQ(strongest(warble, 2.0, 0.1, both), 1200);  // the last tone, cut short
}

TEST(ToneSignals, PulsesOfOneToneWithSilenceBetween) {
  // Four pulses of 0.3 s on and 0.2 s off, 0.5 s each, make 2 s.
  const test::Samples pulses = test::pulsed(1500, 0.3, 0.2, 4, 10000);
  EXPECT_EQ(pulses.size(), size_t(std::lround(4 * 0.5 * kSampleRate)));
  // Candidates 100 Hz either side check that the pulses are at the right pitch, not only that a
  // tone is present.
  const double near[] = {1400, 1500, 1600};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(strongest(pulses, i * 0.5, 0.3, near), 1500) << i;
    EXPECT_NEAR(rms_of(pulses, i * 0.5, 0.3), 10000 / std::sqrt(2.0), 100) << i;
    EXPECT_EQ(rms_of(pulses, i * 0.5 + 0.3, 0.2), 0) << i;
  }
}

}  // namespace
}  // namespace halvik
