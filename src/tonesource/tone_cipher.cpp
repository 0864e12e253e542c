#include "tonesource/tone_cipher.h"

#include <nettle/des.h>

#include <cstdint>
#include <cstring>

namespace halvik {

namespace {

// A DES context for `key`, wiped when done so the key schedule does not
// linger in memory.
class DesKey {
 public:
  explicit DesKey(std::string_view key) {
    if (key.size() != kToneKeyBytes)
      throw ToneCipherError("the tone file key is not 8 bytes long (" + std::to_string(key.size()) +
                            " bytes)");
    // Weak keys are keys all the same: the format allows every 8-byte key.
    (void)des_set_key(&ctx_, reinterpret_cast<const uint8_t*>(key.data()));
  }
  ~DesKey() {
    volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(&ctx_);
    for (size_t i = 0; i < sizeof ctx_; ++i) p[i] = 0;
  }
  DesKey(const DesKey&) = delete;
  DesKey& operator=(const DesKey&) = delete;

  const des_ctx* get() const { return &ctx_; }

 private:
  des_ctx ctx_{};
};

uint8_t* bytes_of(std::string& s) {
  return reinterpret_cast<uint8_t*>(s.data());
}

}  // namespace

size_t key_characters(std::string_view key) {
  size_t count = 0;
  for (unsigned char c : key) {
    // Continuation bytes (10xxxxxx) belong to the character before them.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string decipher_tone_file(std::string_view bytes, std::string_view key) {
  DesKey des(key);
  if (bytes.size() % DES_BLOCK_SIZE != 0)
    throw ToneCipherError("the tone file is " + std::to_string(bytes.size()) +
                          " bytes long, not a multiple of 8, so it is not an encrypted tone file");
  std::string out(bytes);
  des_decrypt(des.get(), out.size(), bytes_of(out), bytes_of(out));
  return out;
}

std::string encipher_tone_file(std::string_view plaintext, std::string_view key) {
  DesKey des(key);
  std::string out(plaintext);
  out.append((DES_BLOCK_SIZE - out.size() % DES_BLOCK_SIZE) % DES_BLOCK_SIZE, kToneFill);
  des_encrypt(des.get(), out.size(), bytes_of(out), bytes_of(out));
  return out;
}

}  // namespace halvik
