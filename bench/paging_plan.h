// The paging plan of the paging-format figures and benchmarks, as a
// tones.cfg: ten tone sets of every kind the short-tone detector hears (hi-low,
// pulsed, five-tone calls in ZVEI1 and in CCIR, DTMF), and beside them the
// ten two-tone and long-tone sets of analyze_bench's hour.
#pragma once

#include <array>
#include <sstream>
#include <string>

namespace halvik::bench {

inline constexpr int kSetsPerKind = 10;

// The calls and key sequences: repeated digits (sent with the repeat tone),
// every digit 0-9, the DTMF letters, * and #.
inline constexpr std::array<const char*, kSetsPerKind> kZvei1Calls = {
    "21335", "40718", "11111", "12345", "98760", "33221", "50505", "76543", "24680", "13579"};
inline constexpr std::array<const char*, kSetsPerKind> kCcirCalls = {
    "12345", "54321", "22334", "90817", "67676", "11235", "80088", "31415", "27182", "46464"};
inline constexpr std::array<const char*, kSetsPerKind> kDtmfKeys = {
    "159#", "2468", "370*", "A1B2", "#90", "7531", "*0#", "6C6", "1111", "D42"};

// Hi-low set i: `hi` and `low` alternating, each `period` long, for 2 s at least.
inline double hilow_hi(int i) {
  return 1100 + 140 * i;
}
inline double hilow_low(int i) {
  return 0.72 * hilow_hi(i);
}
inline double hilow_period(int i) {
  return i % 2 == 0 ? 0.25 : 0.4;
}
inline constexpr double kHilowSeconds = 2;
// Pulsed set i: `count` pulses of `hz`, `on` long, `off` apart.
inline double pulse_hz(int i) {
  return 700 + 170 * i;
}
inline double pulse_on(int i) {
  return i % 2 == 0 ? 0.25 : 0.5;
}
inline double pulse_off(int i) {
  return i % 2 == 0 ? 0.25 : 0.3;
}
inline int pulse_count(int i) {
  return i % 2 == 0 ? 4 : 3;
}

// Two-tone set i of analyze_bench's hour (every fourth a long tone).
inline bool two_tone_is_long(int i) {
  return i % 4 == 3;
}
inline double two_tone_a(int i) {
  return 400 + 23.5 * i;
}
inline double two_tone_b(int i) {
  return 2900 - 21.5 * i;
}
inline double long_tone_hz(int i) {
  return 500 + 17 * i;
}

// The tone sets, named Hilow0.., Pulsed0.., Zvei0.., Ccir0.., Dtmf0.. and
// with `two_tone` also Tone0../Longtone3.. first.
inline std::string paging_plan_tones_cfg(bool two_tone) {
  std::ostringstream out;
  for (int i = 0; two_tone && i < kSetsPerKind; ++i) {
    if (two_tone_is_long(i))
      out << "[Longtone" << i << "]\nDescription = Unit " << i << "\nLongtone = " << long_tone_hz(i)
          << "\nLongtonelength = 4\n\n";
    else
      out << "[Tone" << i << "]\nDescription = Unit " << i << "\nAtone = " << two_tone_a(i)
          << "\nAtonelength = 1\nBtone = " << two_tone_b(i) << "\nBtonelength = 3\n\n";
  }
  for (int i = 0; i < kSetsPerKind; ++i)
    out << "[Hilow" << i << "]\nDescription = Siren " << i
        << "\ntype = hilow\nHitone = " << hilow_hi(i) << "\nLowtone = " << hilow_low(i)
        << "\nhilow_seconds = " << kHilowSeconds << "\nhilow_period = " << hilow_period(i)
        << "\n\n";
  for (int i = 0; i < kSetsPerKind; ++i)
    out << "[Pulsed" << i << "]\nDescription = Pulses " << i
        << "\ntype = pulsed\nPulsetone = " << pulse_hz(i) << "\npulse_on = " << pulse_on(i)
        << "\npulse_off = " << pulse_off(i) << "\npulse_count = " << pulse_count(i) << "\n\n";
  for (int i = 0; i < kSetsPerKind; ++i)
    out << "[Zvei" << i << "]\nDescription = Zvei call " << i
        << "\ntype = selcall\nselcall_standard = ZVEI1\nselcall = " << kZvei1Calls[i] << "\n\n";
  for (int i = 0; i < kSetsPerKind; ++i)
    out << "[Ccir" << i << "]\nDescription = Ccir call " << i
        << "\ntype = selcall\nselcall_standard = CCIR\nselcall = " << kCcirCalls[i] << "\n\n";
  for (int i = 0; i < kSetsPerKind; ++i)
    out << "[Dtmf" << i << "]\nDescription = Dtmf keys " << i
        << "\ntype = dtmf\ndtmf = " << kDtmfKeys[i] << "\n\n";
  return out.str();
}

}  // namespace halvik::bench
