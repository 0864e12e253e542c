#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvik {

// The standard Base64 form of `bytes`, with "=" fill.
std::string base64_encode(std::string_view bytes);

// Decodes Base64 text. Characters outside the Base64 alphabet (line ends,
// blanks, anything else) are skipped; nullopt when what remains is not whole
// Base64 (a wrong length, fill in the middle).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace halvik
