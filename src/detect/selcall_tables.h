#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvik {

// Five-tone selective calling: a call is a string of digits sent as short
// tones one after the other, one frequency per symbol. Each standard maps the
// 16 symbols 0-9 and A-F to a frequency; a digit equal to the tone sent
// before it goes out as the repeat symbol E, so neighbouring tones always
// differ. Every standard is one row of data (SelcallTable); nothing below
// treats one standard differently from another.

enum class SelcallStandard { zvei1, zvei2, zvei3, ccir, eea, eia };

inline constexpr std::array<SelcallStandard, 6> kSelcallStandards = {
    SelcallStandard::zvei1, SelcallStandard::zvei2, SelcallStandard::zvei3,
    SelcallStandard::ccir,  SelcallStandard::eea,   SelcallStandard::eia};

// The symbols of a standard: 0-9 are the digits 0-9, 10-15 the letters A-F.
inline constexpr size_t kSelcallSymbols = 16;
// The repeat symbol E.
inline constexpr int kSelcallRepeat = 14;

struct SelcallTable {
  std::string_view name;                   // as written in tones.cfg: ZVEI1, CCIR, ...
  double tone_seconds;                     // the nominal length of one tone
  std::array<double, kSelcallSymbols> hz;  // by symbol
};

// The table of a standard.
const SelcallTable& selcall_table(SelcallStandard standard);

// The standard written as `name`, in any case ("zvei1", "CCIR"); nullopt for
// any other name.
std::optional<SelcallStandard> selcall_standard_named(std::string_view name);

// The names of the standards, comma separated, for messages.
std::string selcall_standard_names();

// The symbol of a character 0-9, A-F (a-f too); nullopt for any other.
std::optional<int> selcall_symbol(char c);
// The character of a symbol: '0'-'9', 'A'-'F'.
char selcall_symbol_char(int symbol);

// Why `digits` cannot be a call, or nullopt when it can: a call holds one
// digit 0-9 at least and nothing else (the letters are not dialled).
std::optional<std::string> selcall_digits_problem(std::string_view digits);

// The symbols sent for the call `digits`: each digit's own symbol, or the
// repeat symbol when it equals the symbol sent before it ("21335" gives
// 2 1 3 E 5, "1111" gives 1 E 1 E). Throws std::invalid_argument for digits
// that selcall_digits_problem refuses.
std::vector<int> selcall_symbols(std::string_view digits);

// The frequencies of the call `digits` in `standard`, one per tone, in order.
// Throws as selcall_symbols does.
std::vector<double> selcall_frequencies(SelcallStandard standard, std::string_view digits);

// DTMF: each key sounds one row and one column frequency together.
inline constexpr std::array<double, 4> kDtmfRows = {697, 770, 852, 941};
inline constexpr std::array<double, 4> kDtmfColumns = {1209, 1336, 1477, 1633};

struct DtmfTones {
  double row;
  double column;
  friend bool operator==(const DtmfTones&, const DtmfTones&) = default;
};

// The two frequencies of a key 0-9, A-D (a-d too), * or #; nullopt for any
// other character.
std::optional<DtmfTones> dtmf_tones(char key);

// Why `digits` cannot be a DTMF sequence, or nullopt when it can: one key at
// least, every one of 0-9, A-D, * and #.
std::optional<std::string> dtmf_digits_problem(std::string_view digits);

}  // namespace halvik
