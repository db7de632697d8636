// ChaCha20 in scalar 32-bit arithmetic, one 64-byte block at a time.
#include <cstring>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/chacha/internal.hpp"
#include "crypto/qiz-lc/crypto/endian.hpp"

namespace qiz::lc::chacha {

// Lays out the state as constants in words 0-3, key in 4-11, counter and nonce in 12-15, then
// permutes a copy, since the untouched input is needed again for the final addition.
void block(std::uint8_t out[kBlockBytes], const std::uint32_t key[8], const std::uint32_t counter[4]) {
  std::uint32_t input[16];
  std::memcpy(input, kSigma, sizeof kSigma);
  std::memcpy(input + 4, key, 8 * sizeof(std::uint32_t));
  std::memcpy(input + 12, counter, 4 * sizeof(std::uint32_t));
  std::uint32_t x[16];
  std::memcpy(x, input, sizeof x);
  twenty_rounds([&x](int a, int b, int c, int d) { quarter_round(x, a, b, c, d); });
  // Without this addition the rounds could be run backwards from the keystream to the key.
  for (int i = 0; i < 16; ++i) {
    store_le(out + 4 * i, x[i] + input[i]);
  }
  OPENSSL_cleanse(x, sizeof x);
  OPENSSL_cleanse(input, sizeof input);
}

void ChaCha20_ctr32_nohw(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                         const std::uint32_t counter[4]) {
  std::uint32_t record[4] = {counter[0], counter[1], counter[2], counter[3]};
  std::uint8_t stream[kBlockBytes];
  while (len > 0) {
    block(stream, key, record);
    // A len of 100 takes 64 bytes, then 36, and the unused end of the last block is dropped.
    const std::size_t n = len < kBlockBytes ? len : kBlockBytes;
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = in[i] ^ stream[i];
    }
    out += n;
    in += n;
    len -= n;
    // Unsigned, so 0xffffffff steps to 0 with no carry into the nonce words.
    ++record[0];
  }
  OPENSSL_cleanse(stream, sizeof stream);
}

}  // namespace qiz::lc::chacha
