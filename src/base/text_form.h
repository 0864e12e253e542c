#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvik {

// The station's text form of a double: the shortest decimal text that reads
// back to the same double, with at least one digit after the point (60.0,
// 0.05, 1614870000.25), and exponent form below 0.0001 and from 1e16 on
// (1e-05, 1.5e+16).
std::string double_text(double value);

// `value` with exactly `decimals` digits after the point ("1006.5", "0.35").
std::string fixed_text(double value, int decimals);

// Reads a decimal integer: optional sign and digits, with surrounding white
// space allowed ("  -12 "). nullopt for anything else or a value out of range.
std::optional<long long> parse_int(std::string_view text);

// Reads a finite decimal number in plain or exponent form ("60", "-0.5",
// ".5", "1e-05", " 2.5 "), with surrounding white space allowed. nullopt for
// anything else, for "inf"/"nan" and for values out of the range of a double.
std::optional<double> parse_double(std::string_view text);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view text);
// Offset of the first byte that is not part of well-formed UTF-8, or npos.
size_t invalid_utf8_offset(std::string_view text);

// Whether the arrays and objects of JSON `text` nest no deeper than `limit`
// ("[[1]]" is 2 deep), counting brackets outside strings. It reads the text
// once without building anything, so text from the network can be refused
// before a parser, and the recursive copies, dumps and destructors of the
// value it builds, meet a nesting that would exhaust the stack. Text that is
// not JSON may pass; the parser refuses it.
bool json_nesting_within(std::string_view text, size_t limit);

}  // namespace halvik
