/*
 * Encodes and decodes Base64 through the nettle library. Decoding first drops every character
 * outside the alphabet, so wrapped or spaced text decodes.
 */
#include "base/base64.h"

#include <nettle/base64.h>

#include <cstdint>

namespace halvik {

namespace {

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
  base64_encode_raw(out.data(), bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    // "=" is kept, so that nettle can check the fill at the end and reject fill in the middle.
    if (in_alphabet(c)) kept += c;
  }
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  // The macro gives an upper bound; the true length comes back through `length` and trims the
  // string.
  std::string out(BASE64_DECODE_LENGTH(kept.size()), '\0');
  size_t length = out.size();
  if (!base64_decode_update(&ctx, &length, reinterpret_cast<uint8_t*>(out.data()), kept.size(),
                            kept.data()) ||
      !base64_decode_final(&ctx)) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace halvik
