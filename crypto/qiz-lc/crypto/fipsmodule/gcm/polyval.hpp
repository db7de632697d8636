// GHASH arithmetic in the POLYVAL form, shared by the back ends that differ
// only in how they multiply two 64-bit polynomials. A block is two words:
// hi = bytes 0..7 and lo = bytes 8..15, both big-endian. Multiplying by the
// twisted key T and by x^-128 is multiplying by H in GCM's bit order. The
// portable trio works on the words in general registers; on AArch64 the
// block form and the reduction are also here on vector registers (namespace
// polyval::vec), for the back ends that keep a block in one register.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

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

#if defined(__aarch64__)
// The same arithmetic on Advanced SIMD registers: a block is one register,
// lane 0 = lo and lane 1 = hi, and a 256-bit product two registers, lo =
// (r0, r1) and hi = (r2, r3). Only shifts, XORs and lane moves within the
// vector unit.
namespace vec {

// The bytes of a block as the register form (and back).
inline uint64x2_t block_words(uint8x16_t bytes) {
  const uint8x16_t reversed = vrev64q_u8(bytes);
  return vreinterpretq_u64_u8(vextq_u8(reversed, reversed, 8));
}

inline uint8x16_t block_bytes(uint64x2_t words) {
  const uint8x16_t b = vreinterpretq_u8_u64(words);
  return vrev64q_u8(vextq_u8(b, b, 8));
}

// twist() on 64-bit lanes, T in the register form (lo lane first): each
// word shifted left by one, the bit shifted out of the other lane carried
// in, and the polynomial added under the mask of H's top bit.
inline uint64x2_t twist(const std::uint64_t H[2]) {
  const uint64x2_t h = vld1q_u64(H);
  const uint64x2_t x = vextq_u64(h, h, 1);  // lo = H1, hi = H0
  const uint64x2_t tops = vshrq_n_u64(x, 63);
  const uint64x2_t shifted = veorq_u64(vshlq_n_u64(x, 1), vextq_u64(tops, tops, 1));
  const uint64x2_t signs = vreinterpretq_u64_s64(vshrq_n_s64(vreinterpretq_s64_u64(x), 63));
  const uint64x2_t polynomial = vcombine_u64(vcreate_u64(0), vcreate_u64(0xc200000000000000));
  return veorq_u64(shifted, vandq_u64(signs, polynomial));
}

// reduce() on 64-bit lanes. The left shifts by 57, 62 and 63 are made of r0
// and r1 at once, in the two lanes of one register, and that register is
// folded one word up: r0's into r1, r1's into r2. r1's shifts may be taken
// before r0's are folded into it because those have no bit below 57, so
// every shift by 57 or more pushes them out of the word. Then the right
// shifts by 1, 2 and 7 of both lanes (r0 and the new r1) go into r2 and r3
// with the words themselves.
inline uint64x2_t reduce(uint64x2_t lo, uint64x2_t hi) {
  const uint64x2_t zero = vdupq_n_u64(0);
  const uint64x2_t left = veorq_u64(veorq_u64(vshlq_n_u64(lo, 63), vshlq_n_u64(lo, 62)), vshlq_n_u64(lo, 57));
  lo = veorq_u64(lo, vextq_u64(zero, left, 1));
  hi = veorq_u64(hi, vextq_u64(left, zero, 1));
  const uint64x2_t right = veorq_u64(veorq_u64(vshrq_n_u64(lo, 1), vshrq_n_u64(lo, 2)), vshrq_n_u64(lo, 7));
  return veorq_u64(hi, veorq_u64(lo, right));
}

}  // namespace vec
#endif  // __aarch64__

}  // namespace qiz::lc::gcm::polyval
