// Regular signed-digit recoding with window 5: every digit odd and non-zero,
// so a scalar multiplication does the same doublings and additions for
// every scalar. Only bit indices against the public size are branched on.
#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

void ec_scalar_rwnaf_recode(std::int16_t* out, const BN_ULONG* scalar, std::size_t scalar_bits) {
  // No digits for no bits, and the first window would read a missing word.
  QIZ_LC_ASSERT(scalar_bits >= 1);
  constexpr std::size_t kWindowBits = 5;
  constexpr int kWindowMask = (1 << (kWindowBits + 1)) - 1;
  const std::size_t digits = (scalar_bits + kWindowBits - 1) / kWindowBits;
  int window = static_cast<int>(scalar[0] & static_cast<BN_ULONG>(kWindowMask)) | 1;
  for (std::size_t i = 0; i + 1 < digits; ++i) {
    const int digit = (window & kWindowMask) - (1 << kWindowBits);
    out[i] = static_cast<std::int16_t>(digit);
    window = (window - digit) >> kWindowBits;
    for (std::size_t j = 1; j <= kWindowBits; ++j) {
      const std::size_t bit = kWindowBits * (i + 1) + j;
      if (bit < scalar_bits) {
        window |= static_cast<int>((scalar[bit / BN_BITS2] >> (bit % BN_BITS2)) & 1) << j;
      }
    }
  }
  out[digits - 1] = static_cast<std::int16_t>(window);
}

}  // namespace qiz::lc::bn
