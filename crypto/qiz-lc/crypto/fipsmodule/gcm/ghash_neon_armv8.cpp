// GHASH on Advanced SIMD without PMULL: each 64 x 64-bit carry-less product
// is assembled from the 8-bit lane-wise polynomial multiply. Lane products
// of byte pairs that lie r bytes apart land r bytes too high once the
// rotation wraps; the masks fold those lanes back before the shift.
#if defined(__aarch64__)

#include <arm_neon.h>

#include "crypto/qiz-lc/crypto/fipsmodule/gcm/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/gcm/polyval.hpp"

namespace qiz::lc::gcm {

namespace {

using polyval::Words;

// Lanes that wrapped, per rotation of 1, 2, 3 and 4 bytes.
constexpr std::uint64_t kKeep[4] = {0x0000ffffffffffff, 0x00000000ffffffff, 0x000000000000ffff, 0};

struct Pair {
  std::uint64_t lo;
  std::uint64_t hi;
};

Pair lanes(uint8x8_t a, uint8x8_t b) {
  const uint64x2_t p = vreinterpretq_u64_p16(vmull_p8(vreinterpret_p8_u8(a), vreinterpret_p8_u8(b)));
  return {vgetq_lane_u64(p, 0), vgetq_lane_u64(p, 1)};
}

Pair operator^(Pair a, Pair b) { return {a.lo ^ b.lo, a.hi ^ b.hi}; }

// Folds the wrapped lanes down, then shifts the sum into place.
Pair place(Pair s, std::uint64_t keep, unsigned shift) {
  const std::uint64_t lo = s.lo ^ (s.hi & ~keep);
  const std::uint64_t hi = s.hi & keep;
  return {lo << shift, (hi << shift) | (lo >> (64 - shift))};
}

template <int R>
uint8x8_t rot(uint8x8_t x) {
  return vext_u8(x, x, R);
}

void mul64_neon(std::uint64_t* out_lo, std::uint64_t* out_hi, std::uint64_t a, std::uint64_t b) {
  const uint8x8_t A = vcreate_u8(a);
  const uint8x8_t B = vcreate_u8(b);
  Pair product = lanes(A, B);
  product = product ^ place(lanes(rot<1>(A), B) ^ lanes(A, rot<1>(B)), kKeep[0], 8);
  product = product ^ place(lanes(rot<2>(A), B) ^ lanes(A, rot<2>(B)), kKeep[1], 16);
  product = product ^ place(lanes(rot<3>(A), B) ^ lanes(A, rot<3>(B)), kKeep[2], 24);
  product = product ^ place(lanes(A, rot<4>(B)), kKeep[3], 32);
  *out_lo = product.lo;
  *out_hi = product.hi;
}

// Entry 0 holds T as word 0 = lo, word 1 = hi.
Words neon_key_of(const u128 Htable[kHtableEntries]) { return {Htable[0].word[0], Htable[0].word[1]}; }

}  // namespace

void gcm_init_neon(u128 Htable[kHtableEntries], const std::uint64_t H[2]) {
  const Words t = polyval::twist(H);
  Htable[0].word[0] = t.lo;
  Htable[0].word[1] = t.hi;
}

void gcm_gmult_neon(std::uint8_t Xi[16], const u128 Htable[kHtableEntries]) {
  polyval::gmult(Xi, neon_key_of(Htable), mul64_neon);
}

// Whole blocks only, like the portable routine: a remainder is ignored.
void gcm_ghash_neon(std::uint8_t Xi[16], const u128 Htable[kHtableEntries], const std::uint8_t* in, std::size_t len) {
  polyval::ghash(Xi, neon_key_of(Htable), in, len, mul64_neon);
}

}  // namespace qiz::lc::gcm

#endif  // __aarch64__
