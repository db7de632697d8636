// A remainder by a 16-bit number without a division instruction, whose time
// depends only on the width: prime sieving applies it to secret candidates.
#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

namespace {

// n mod d for n < 2^32, by multiplying with the precomputed reciprocal m
// (Granlund and Montgomery's division by invariant integers).
std::uint32_t mod_u16(std::uint32_t n, std::uint16_t d, unsigned p, std::uint32_t m) {
  const auto q = static_cast<std::uint32_t>((std::uint64_t{m} * n) >> 32);
  std::uint32_t t = ((n - q) >> 1) + q;
  t >>= p - 1;
  n -= d * t;
  QIZ_LC_ASSERT(constant_time_declassify_int(n < d));
  return n;
}

std::uint32_t shift_and_add_mod_u16(std::uint32_t r, std::uint32_t chunk, std::uint16_t d,
                                    unsigned p, std::uint32_t m) {
  return mod_u16((r << 16) | chunk, d, p, m);
}

}  // namespace

std::uint16_t bn_mod_u16_consttime(const BIGNUM* bn, std::uint16_t d) {
  if (d <= 1) {
    return 0;
  }
  // d is public; 2^(p-1) < d <= 2^p.
  const unsigned p = BN_num_bits_word(d - 1);
  QIZ_LC_ASSERT(p <= 16);
  // The reciprocal's 2^32 bit is implied, so it is kept in 32 bits.
  const auto m = static_cast<std::uint32_t>(((std::uint64_t{1} << (32 + p)) + d - 1) / d);
  std::uint32_t r = 0;
  for (int i = bn->width - 1; i >= 0; --i) {
    const BN_ULONG word = bn->d[i];
    for (int shift = 48; shift >= 0; shift -= 16) {
      r = shift_and_add_mod_u16(r, static_cast<std::uint32_t>((word >> shift) & 0xffff), d, p, m);
    }
  }
  return static_cast<std::uint16_t>(r);
}

}  // namespace qiz::lc::bn
