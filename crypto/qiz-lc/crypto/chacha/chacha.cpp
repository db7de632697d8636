// The ChaCha20 entry point: splits the input where the block counter wraps
// and picks a back end per piece.
#include <cstdint>

#include <qiz-lc/chacha.h>
#include <qiz-lc/cpu.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/chacha/internal.hpp"
#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"

namespace {

using namespace qiz::lc::chacha;

bool overlaps(const std::uint8_t* a, const std::uint8_t* b, std::size_t len) {
  const auto x = reinterpret_cast<std::uintptr_t>(a);
  const auto y = reinterpret_cast<std::uintptr_t>(b);
  return x < y + len && y < x + len;
}

void ctr32(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
           const std::uint32_t counter[4]) {
#if defined(__aarch64__)
  if (len >= 192 && (OPENSSL_armcap & qiz::lc::cpucap::kAdvancedSimd) != 0) {
    ChaCha20_ctr32_neon(out, in, len, key, counter);
    return;
  }
#endif
  ChaCha20_ctr32_nohw(out, in, len, key, counter);
}

}  // namespace

void CRYPTO_chacha_20(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t key[32],
                      const std::uint8_t nonce[12], std::uint32_t counter) {
  QIZ_LC_ASSERT(!overlaps(out, in, in_len) || in == out);
  std::uint32_t key_words[8];
  for (int i = 0; i < 8; ++i) {
    key_words[i] = qiz::lc::load_le<std::uint32_t>(key + 4 * i);
  }
  std::uint32_t record[4] = {counter, qiz::lc::load_le<std::uint32_t>(nonce),
                             qiz::lc::load_le<std::uint32_t>(nonce + 4), qiz::lc::load_le<std::uint32_t>(nonce + 8)};
  while (in_len > 0) {
    // Bytes left before the counter wraps: 64 * (2^32 - counter).
    const std::uint64_t until_wrap = (std::uint64_t{1} << 32) - record[0];
    std::size_t chunk = in_len;
    if (until_wrap <= SIZE_MAX / kBlockBytes && chunk > until_wrap * kBlockBytes) {
      chunk = static_cast<std::size_t>(until_wrap * kBlockBytes);
    }
    ctr32(out, in, chunk, key_words, record);
    in += chunk;
    out += chunk;
    in_len -= chunk;
    record[0] = 0;
  }
  OPENSSL_cleanse(key_words, sizeof key_words);
}
