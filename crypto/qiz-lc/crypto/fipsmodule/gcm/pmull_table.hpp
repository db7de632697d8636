// The PMULL table layout, shared by the PMULL GHASH trio and the fused
// AES-GCM kernels: P1..P8 in entries 0, 2, 3, 5, 6, 8, 9, 11 (word 0 = hi,
// word 1 = lo), and in entries 1, 4, 7, 10 the Karatsuba pre-sums
// (hi ^ lo) of the pair of powers around each. Also the dot product on
// vector registers: a block is one register, lane 0 = lo, lane 1 = hi.
#pragma once

#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstddef>

#include "crypto/qiz-lc/crypto/fipsmodule/gcm/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/gcm/polyval.hpp"

namespace qiz::lc::gcm::pmull {

inline constexpr std::size_t kPowers = 8;
inline constexpr std::size_t kPowerEntry[kPowers] = {0, 2, 3, 5, 6, 8, 9, 11};
inline constexpr std::size_t kPreSumEntry[kPowers / 2] = {1, 4, 7, 10};

inline void store_powers(u128 Htable[kHtableEntries], const polyval::Words powers[kPowers]) {
  for (std::size_t k = 0; k < kPowers; ++k) {
    Htable[kPowerEntry[k]] = {{powers[k].hi, powers[k].lo}};
  }
  for (std::size_t pair = 0; pair < kPowers / 2; ++pair) {
    const polyval::Words& a = powers[2 * pair];
    const polyval::Words& b = powers[2 * pair + 1];
    Htable[kPreSumEntry[pair]] = {{a.hi ^ a.lo, b.hi ^ b.lo}};
  }
}

// A power of the key for the vector dot product.
struct Power {
  uint64x2_t words;  // lane 0 = lo, lane 1 = hi
  poly64_t pre_sum;  // lo ^ hi
};

inline Power vector_power(const u128 Htable[kHtableEntries], std::size_t k) {
  const uint64x2_t entry = vld1q_u64(Htable[kPowerEntry[k - 1]].word);
  return {vextq_u64(entry, entry, 1), Htable[kPreSumEntry[(k - 1) / 2]].word[(k - 1) % 2]};
}

// The bytes of a block as the register form (and back).
using polyval::vec::block_bytes;
using polyval::vec::block_words;

// The three Karatsuba products of a group of blocks, summed but not yet
// combined or reduced.
struct Products {
  uint64x2_t lo = vdupq_n_u64(0);
  uint64x2_t hi = vdupq_n_u64(0);
  uint64x2_t mid = vdupq_n_u64(0);
};

__attribute__((target("+crypto"))) inline Products multiply(uint64x2_t x, const Power& power) {
  Products p;
  p.lo = vreinterpretq_u64_p128(vmull_p64(vgetq_lane_u64(x, 0), vgetq_lane_u64(power.words, 0)));
  p.hi = vreinterpretq_u64_p128(vmull_high_p64(vreinterpretq_p64_u64(x), vreinterpretq_p64_u64(power.words)));
  p.mid = vreinterpretq_u64_p128(vmull_p64(vgetq_lane_u64(x, 0) ^ vgetq_lane_u64(x, 1), power.pre_sum));
  return p;
}

inline uint64x2_t xor3(uint64x2_t a, uint64x2_t b, uint64x2_t c) { return veorq_u64(veorq_u64(a, b), c); }

inline void accumulate(Products& sum, const Products& a) {
  sum.lo = veorq_u64(sum.lo, a.lo);
  sum.hi = veorq_u64(sum.hi, a.hi);
  sum.mid = veorq_u64(sum.mid, a.mid);
}

// The Karatsuba middle term folded in, then times x^-128: the low word is
// twice cancelled by adding it times the polynomial, that is, by folding
// its product with 0xC200000000000000 (x^63 + x^62 + x^57) and itself one
// word up.
__attribute__((target("+crypto"))) inline uint64x2_t reduce(const Products& p) {
  const uint64x2_t zero = vdupq_n_u64(0);
  const uint64x2_t mid = xor3(p.mid, p.lo, p.hi);
  const uint64x2_t lo = veorq_u64(p.lo, vextq_u64(zero, mid, 1));
  const uint64x2_t hi = veorq_u64(p.hi, vextq_u64(mid, zero, 1));
  constexpr poly64_t kPoly = 0xc200000000000000;
  const uint64x2_t once =
      veorq_u64(vextq_u64(lo, lo, 1), vreinterpretq_u64_p128(vmull_p64(vgetq_lane_u64(lo, 0), kPoly)));
  const uint64x2_t twice =
      veorq_u64(vextq_u64(once, once, 1), vreinterpretq_u64_p128(vmull_p64(vgetq_lane_u64(once, 0), kPoly)));
  return veorq_u64(hi, twice);
}

__attribute__((target("+crypto"))) inline uint64x2_t dot(uint64x2_t x, const Power& power) {
  return reduce(multiply(x, power));
}

}  // namespace qiz::lc::gcm::pmull

#endif  // __aarch64__
