#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvik {

// The encrypted tone file: the plaintext (a settings file) filled with ";"
// bytes to a multiple of 8, enciphered block by block (ECB) with DES under
// the 8-byte tone file key; no header, no length, no checksum.
//
// This keeps casual readers out and no more: DES has a 56-bit key and ECB
// shows equal blocks as equal. Stations and published lists rely on the
// format, so it stays as it is.

// A tone file that cannot be enciphered or deciphered. The text never holds
// the key.
class ToneCipherError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr size_t kToneKeyBytes = 8;
inline constexpr char kToneFill = ';';

// The number of characters (code points) of a UTF-8 key.
size_t key_characters(std::string_view key);

// Deciphers every 8-byte block of `bytes` under `key`; the result is as long
// as `bytes` (fill and NUL bytes included). Throws ToneCipherError when the
// key is not 8 bytes or the length is not a multiple of 8.
std::string decipher_tone_file(std::string_view bytes, std::string_view key);

// Fills `plaintext` with ";" to a multiple of 8 (none when it is one) and
// enciphers it under `key`. Throws ToneCipherError when the key is not 8 bytes.
std::string encipher_tone_file(std::string_view plaintext, std::string_view key);

}  // namespace halvik
