/*
 * Holds the tone tables of the six five-tone standards and the DTMF key grid, and turns standard
 * names, characters and digit strings into symbols and frequencies. A standard is looked up by
 * indexing the table array with its enum value, and a name is matched by comparing lowercased
 * names. The two *_problem functions return a message naming the first bad character, or nullopt.
 * selcall_symbols throws with that message, then swaps repeated digits for the repeat symbol
 * before selcall_frequencies reads the table.
 */
#include "detect/selcall_tables.h"

#include <stdexcept>

#include "base/text.h"

namespace halvik {

namespace {

// By SelcallStandard; symbols 0-9, A-F (E the repeat tone).
constexpr SelcallTable kTables[] = {
    {"ZVEI1",
     0.070,
     {2400, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 2200, 2800, 810, 970, 885, 2600, 680}},
    {"ZVEI2",
     0.070,
     {2400, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 2200, 885, 825, 740, 680, 970, 2600}},
    {"ZVEI3",
     0.070,
     {2400, 1060, 1160, 1270, 1400, 1530, 1670, 1830, 2000, 2200, 885, 810, 2800, 680, 970, 2600}},
    {"CCIR",
     0.100,
     {1981, 1124, 1197, 1275, 1358, 1446, 1540, 1640, 1747, 1860, 2400, 930, 2247, 991, 2110,
      1055}},
    {"EEA",
     0.040,
     {1981, 1124, 1197, 1275, 1358, 1446, 1540, 1640, 1747, 1860, 1055, 930, 2400, 991, 2110,
      2247}},
    {"EIA",
     0.033,
     {600, 741, 882, 1023, 1164, 1305, 1446, 1587, 1728, 1869, 2151, 2433, 2010, 2292, 459, 1091}},
};
// Only the count is checked: the rows must also follow the enum's order, since selcall_table
// indexes by enum value.
static_assert(std::size(kTables) == kSelcallStandards.size());

constexpr std::string_view kDtmfKeys = "123A456B789C*0#D";  // row by row

// The character as shown in a message: itself when printable, else its code.
std::string shown(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Printable ASCII is quoted; any other byte, including bytes above 127, is shown by its number
  // 0-255.
  if (u >= 0x20 && u < 0x7F) return std::string("\"") + c + "\"";
  return "a character of code " + std::to_string(u);
}

}  // namespace

const SelcallTable& selcall_table(SelcallStandard standard) {
  return kTables[static_cast<size_t>(standard)];
}

std::optional<SelcallStandard> selcall_standard_named(std::string_view name) {
  const std::string lower = lowercase(name);
  for (SelcallStandard s : kSelcallStandards)
    if (lowercase(selcall_table(s).name) == lower) return s;
  return std::nullopt;
}

std::string selcall_standard_names() {
  std::string names;
  for (SelcallStandard s : kSelcallStandards)
    names += (names.empty() ? "" : ", ") + std::string(selcall_table(s).name);
  return names;
}

std::optional<int> selcall_symbol(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return std::nullopt;
}

char selcall_symbol_char(int symbol) {
  // No range check: 10 gives 'A' and 15 gives 'F'.
  return static_cast<char>(symbol < 10 ? '0' + symbol : 'A' + symbol - 10);
}

std::optional<std::string> selcall_digits_problem(std::string_view digits) {
  if (digits.empty()) return "the call has no digits";
  for (char c : digits)
    if (c < '0' || c > '9')
      return "the call \"" + std::string(digits) + "\" holds " + shown(c) + ", not a digit 0-9";
  return std::nullopt;
}

std::vector<int> selcall_symbols(std::string_view digits) {
  if (auto problem = selcall_digits_problem(digits)) throw std::invalid_argument(*problem);
  std::vector<int> symbols;
  for (char c : digits) {
    const int symbol = c - '0';
    // Compares with the symbol last pushed, which may be the repeat symbol, so "1141" gives 1 E 4
    // 1.
    symbols.push_back(!symbols.empty() && symbols.back() == symbol ? kSelcallRepeat : symbol);
  }
  return symbols;
}

std::vector<double> selcall_frequencies(SelcallStandard standard, std::string_view digits) {
  const SelcallTable& table = selcall_table(standard);
  std::vector<double> hz;
  // Symbols run 0-14, so the index stays inside the 16 entries; in ZVEI1, "22" gives 1160 Hz, then
  // 2600 Hz for E.
  for (int symbol : selcall_symbols(digits)) hz.push_back(table.hz[size_t(symbol)]);
  return hz;
}

std::optional<DtmfTones> dtmf_tones(char key) {
  // Only a-d are uppercased, so any other lowercase letter is not found in the grid.
  const char upper = key >= 'a' && key <= 'd' ? static_cast<char>(key - 'a' + 'A') : key;
  const size_t at = upper == '\0' ? std::string_view::npos : kDtmfKeys.find(upper);
  if (at == std::string_view::npos) return std::nullopt;
  // The grid is four keys per row: '6' is at 6, which gives row 1 (770 Hz) and column 2 (1477 Hz).
  return DtmfTones{kDtmfRows[at / 4], kDtmfColumns[at % 4]};
}

std::optional<std::string> dtmf_digits_problem(std::string_view digits) {
  if (digits.empty()) return "the DTMF sequence has no digits";
  for (char c : digits)
    if (!dtmf_tones(c))
      return "the DTMF sequence \"" + std::string(digits) + "\" holds " + shown(c) +
             ", not one of 0-9, A-D, * and #";
  return std::nullopt;
}

}  // namespace halvik
