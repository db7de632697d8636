// GHASH on Advanced SIMD without PMULL: each 64 x 64-bit carry-less product
// is assembled from the 8-bit lane-wise polynomial multiply. Lane products
// of byte pairs that lie r bytes apart land r bytes too high once the
// rotation wraps; the masks fold those lanes back before the shift. The
// accumulator, the key, the products and the reduction stay on the vector
// unit: nothing moves to a general register between a block's load and the
// accumulator's store.
#if defined(__aarch64__)

#include <arm_neon.h>

#include "crypto/qiz-lc/crypto/fipsmodule/gcm/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/gcm/polyval.hpp"

namespace qiz::lc::gcm {

namespace {

// Lanes that wrapped, per rotation of 1, 2, 3 and 4 bytes.
constexpr std::uint64_t kNeonKeep[4] = {0x0000ffffffffffff, 0x00000000ffffffff, 0x000000000000ffff, 0};

template <int R>
[[gnu::always_inline]] inline uint8x8_t neon_rot(uint8x8_t x) {
  return vext_u8(x, x, R);
}

// The eight 8 x 8 -> 16-bit products of the bytes of a and b, lane by lane.
[[gnu::always_inline]] inline uint64x2_t neon_lanes(uint8x8_t a, uint8x8_t b) {
  return vreinterpretq_u64_p16(vmull_p8(vreinterpret_p8_u8(a), vreinterpret_p8_u8(b)));
}

// Folds the wrapped lanes of s down (low ^= high & ~keep, high &= keep),
// then shifts the 128-bit sum left by R bytes.
template <int R>
[[gnu::always_inline]] inline uint64x2_t neon_place(uint64x2_t s) {
  const uint64x2_t high = vdupq_laneq_u64(s, 1);
  const uint64x2_t folded = veorq_u64(s, vbicq_u64(high, vdupq_n_u64(kNeonKeep[R - 1])));
  return vreinterpretq_u64_u8(vextq_u8(vdupq_n_u8(0), vreinterpretq_u8_u64(folded), 16 - R));
}

// A key word with its byte rotations, made once per call.
struct NeonKeyWord {
  uint8x8_t w, r1, r2, r3;
};

[[gnu::always_inline]] inline NeonKeyWord neon_key_word(uint8x8_t w) {
  return {w, neon_rot<1>(w), neon_rot<2>(w), neon_rot<3>(w)};
}

// The 128-bit carry-less product of key word a and data word b.
[[gnu::always_inline]] inline uint64x2_t neon_mul64(const NeonKeyWord& a, uint8x8_t b) {
  uint64x2_t product = neon_lanes(a.w, b);
  product = veorq_u64(product, neon_place<1>(veorq_u64(neon_lanes(a.r1, b), neon_lanes(a.w, neon_rot<1>(b)))));
  product = veorq_u64(product, neon_place<2>(veorq_u64(neon_lanes(a.r2, b), neon_lanes(a.w, neon_rot<2>(b)))));
  product = veorq_u64(product, neon_place<3>(veorq_u64(neon_lanes(a.r3, b), neon_lanes(a.w, neon_rot<3>(b)))));
  return veorq_u64(product, neon_place<4>(neon_lanes(a.w, neon_rot<4>(b))));
}

// T's words and the pre-sum T.lo ^ T.hi, each with its rotations.
struct NeonKey {
  NeonKeyWord lo, hi, sum;
};

// Entry 0 holds T as word 0 = lo, word 1 = hi: the register form.
[[gnu::always_inline]] inline NeonKey neon_key_of(const u128 Htable[kHtableEntries]) {
  const uint8x16_t t = vreinterpretq_u8_u64(vld1q_u64(Htable[0].word));
  const uint8x8_t lo = vget_low_u8(t);
  const uint8x8_t hi = vget_high_u8(t);
  return {neon_key_word(lo), neon_key_word(hi), neon_key_word(veor_u8(lo, hi))};
}

// x * T * x^-128: Karatsuba over the three products, the middle one folded
// into r1 and r2, then the reduction.
[[gnu::always_inline]] inline uint64x2_t neon_dot(uint64x2_t x, const NeonKey& key) {
  const uint8x16_t bytes = vreinterpretq_u8_u64(x);
  const uint8x8_t x_lo = vget_low_u8(bytes);
  const uint8x8_t x_hi = vget_high_u8(bytes);
  const uint64x2_t lo = neon_mul64(key.lo, x_lo);
  const uint64x2_t hi = neon_mul64(key.hi, x_hi);
  const uint64x2_t mid = veorq_u64(neon_mul64(key.sum, veor_u8(x_lo, x_hi)), veorq_u64(lo, hi));
  const uint64x2_t zero = vdupq_n_u64(0);
  return polyval::vec::reduce(veorq_u64(lo, vextq_u64(zero, mid, 1)), veorq_u64(hi, vextq_u64(mid, zero, 1)));
}

[[gnu::always_inline]] inline uint64x2_t neon_load_block(const std::uint8_t* in) {
  return polyval::vec::block_words(vld1q_u8(in));
}

}  // namespace

void gcm_init_neon(u128 Htable[kHtableEntries], const std::uint64_t H[2]) {
  vst1q_u64(Htable[0].word, polyval::vec::twist(H));
}

void gcm_gmult_neon(std::uint8_t Xi[16], const u128 Htable[kHtableEntries]) {
  const NeonKey key = neon_key_of(Htable);
  vst1q_u8(Xi, polyval::vec::block_bytes(neon_dot(neon_load_block(Xi), key)));
}

// Whole blocks only, like the portable routine: a remainder is ignored.
void gcm_ghash_neon(std::uint8_t Xi[16], const u128 Htable[kHtableEntries], const std::uint8_t* in, std::size_t len) {
  const NeonKey key = neon_key_of(Htable);
  uint64x2_t x = neon_load_block(Xi);
  for (; len >= 16; len -= 16, in += 16) {
    x = neon_dot(veorq_u64(x, neon_load_block(in)), key);
  }
  vst1q_u8(Xi, polyval::vec::block_bytes(x));
}

}  // namespace qiz::lc::gcm

#endif  // __aarch64__
