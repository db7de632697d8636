// The Montgomery word constant: the negated inverse of the modulus's low word
// modulo 2^64, by a fixed count of halving steps so secret moduli are safe.
#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

namespace {

// Bits of one word, the small R of the word-by-word reduction.
constexpr unsigned LG_LITTLE_R = BN_BITS2;

}  // namespace

std::uint64_t bn_neg_inv_mod_r_u64(std::uint64_t n) {
  QIZ_LC_ASSERT(constant_time_declassify_int(n % 2 == 1));
  // With alpha = 2^63 and beta = n, step i keeps
  // 2^(64 - i) = 2 u alpha - v beta; after 64 steps u 2^64 - v beta = 1.
  constexpr std::uint64_t alpha = std::uint64_t{1} << (LG_LITTLE_R - 1);
  const std::uint64_t beta = n;
  std::uint64_t u = 1;
  std::uint64_t v = 0;
  for (unsigned i = 1; i <= LG_LITTLE_R; ++i) {
    const std::uint64_t odd = 0 - (u & 1);
    // (u + beta) / 2 when u is odd, u / 2 otherwise, without overflow.
    u = ((u ^ (beta & odd)) >> 1) + (u & beta & odd);
    v = (v >> 1) + (alpha & odd);
    QIZ_LC_ASSERT(constant_time_declassify_int(
        (crypto_dword_t{1} << (LG_LITTLE_R - i)) ==
        crypto_dword_t{2} * u * alpha - static_cast<crypto_dword_t>(v) * beta));
  }
  return v;
}

std::uint64_t bn_mont_n0(const BIGNUM* n) {
  QIZ_LC_ASSERT(constant_time_declassify_int(!BN_is_zero(n)));
  QIZ_LC_ASSERT(!BN_is_negative(n));
  QIZ_LC_ASSERT(constant_time_declassify_int(BN_is_odd(n)));
  return bn_neg_inv_mod_r_u64(n->d[0]);
}

}  // namespace qiz::lc::bn
