// GHASH arithmetic in the POLYVAL form, shared by the back ends that differ
// only in how they multiply two 64-bit polynomials. A block is two words:
// hi = bytes 0..7 and lo = bytes 8..15, both big-endian. Multiplying by the
// twisted key T and by x^-128 is multiplying by H in GCM's bit order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/qiz-lc/crypto/endian.hpp"

namespace qiz::lc::gcm::polyval {

struct Words {
  std::uint64_t lo;
  std::uint64_t hi;
};

// A 256-bit product before reduction, r3:r2:r1:r0.
struct Wide {
  std::uint64_t r0, r1, r2, r3;

  Wide& operator^=(const Wide& other) {
    r0 ^= other.r0;
    r1 ^= other.r1;
    r2 ^= other.r2;
    r3 ^= other.r3;
    return *this;
  }
};

inline Words load_block(const std::uint8_t* in) {
  return {load_be<std::uint64_t>(in + 8), load_be<std::uint64_t>(in)};
}

inline void store_block(std::uint8_t* out, Words x) {
  store_be(out, x.hi);
  store_be(out + 8, x.lo);
}

inline Words operator^(Words a, Words b) { return {a.lo ^ b.lo, a.hi ^ b.hi}; }

// T = H * x: a one-bit left shift, the carry reduced by a mask rather than
// a branch. H is the hash key's two big-endian words (bytes 0..7 first).
inline Words twist(const std::uint64_t H[2]) {
  const std::uint64_t carry = H[0] >> 63;
  const std::uint64_t mask = std::uint64_t{0} - carry;
  return {(H[1] << 1) ^ carry, ((H[0] << 1) | (H[1] >> 63)) ^ (mask & 0xc200000000000000)};
}

// Karatsuba: three 64 x 64 products. Mul64(&lo, &hi, a, b).
template <typename Mul64>
Wide multiply_wide(Words x, Words y, Mul64 mul64) {
  Wide w;
  std::uint64_t m0, m1;
  mul64(&w.r0, &w.r1, x.lo, y.lo);
  mul64(&w.r2, &w.r3, x.hi, y.hi);
  mul64(&m0, &m1, x.lo ^ x.hi, y.lo ^ y.hi);
  m0 ^= w.r0 ^ w.r2;
  m1 ^= w.r1 ^ w.r3;
  w.r1 ^= m0;
  w.r2 ^= m1;
  return w;
}

// Multiplies by x^-128 = x^-7 + x^-2 + x^-1 + 1 and reduces; the bits that
// would shift past x^0 are gathered into r1 first so that one pass does.
inline Words reduce(Wide w) {
  w.r1 ^= (w.r0 << 63) ^ (w.r0 << 62) ^ (w.r0 << 57);
  w.r2 ^= w.r0 ^ (w.r0 >> 1) ^ (w.r1 << 63) ^ (w.r0 >> 2) ^ (w.r1 << 62) ^ (w.r0 >> 7) ^ (w.r1 << 57);
  w.r3 ^= w.r1 ^ (w.r1 >> 1) ^ (w.r1 >> 2) ^ (w.r1 >> 7);
  return {w.r2, w.r3};
}

// dot(x, y) = x * y * x^-128.
template <typename Mul64>
Words dot(Words x, Words y, Mul64 mul64) {
  return reduce(multiply_wide(x, y, mul64));
}

// Xi = Xi * key.
template <typename Mul64>
void gmult(std::uint8_t Xi[16], Words key, Mul64 mul64) {
  store_block(Xi, dot(load_block(Xi), key, mul64));
}

// Xi = (Xi ^ B) * key for each whole block B of in; a remainder is ignored.
template <typename Mul64>
void ghash(std::uint8_t Xi[16], Words key, const std::uint8_t* in, std::size_t len, Mul64 mul64) {
  Words x = load_block(Xi);
  for (; len >= 16; len -= 16, in += 16) {
    x = dot(x ^ load_block(in), key, mul64);
  }
  store_block(Xi, x);
}

}  // namespace qiz::lc::gcm::polyval
