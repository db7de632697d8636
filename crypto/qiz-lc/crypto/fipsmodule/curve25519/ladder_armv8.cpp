// The plain X25519 ladder on AArch64, on the vector unit. A field element is
// ten limbs of alternately 26 and 25 bits (radix 2^25.5; limb i starts at bit
// ceil(25.5 i)), and the ladder keeps its two points as two lane pairs:
// X = (x2, x3) and Z = (z2, z3), one 32-bit lane per element and limb. Each
// step's nine multiplications run as five two-lane products on the 32 x 32
// -> 64-bit vector multiply-accumulate.
//
// Limb bounds: products accept limbs below 3 * 2^26 (so 19 times a limb fits
// 32 bits and ten doubled partial products fit 64 bits) and return carried
// limbs below 2^26 (2^25 + 2^18 for limb 1); a sum or a difference (computed
// as a - b + 2p) of carried values stays below 3 * 2^26.
#if defined(__aarch64__)

#include <arm_neon.h>

#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/internal.hpp"

namespace qiz::lc::curve25519 {
namespace {

constexpr int kLimbs = 10;
constexpr int kLimbOffset[kLimbs] = {0, 26, 51, 77, 102, 128, 153, 179, 204, 230};

constexpr int limb_bits(int i) { return i % 2 == 0 ? 26 : 25; }

// Two field elements, lane 0 and lane 1.
struct Pair {
  uint32x2_t limb[kLimbs];
};

Pair pair_add(const Pair& a, const Pair& b) {
  Pair out;
  for (int i = 0; i < kLimbs; ++i) {
    out.limb[i] = vadd_u32(a.limb[i], b.limb[i]);
  }
  return out;
}

// a - b + 2p, limb by limb: never below zero for carried b.
Pair pair_sub(const Pair& a, const Pair& b) {
  Pair out;
  for (int i = 0; i < kLimbs; ++i) {
    const std::uint32_t two_p = i == 0 ? 2 * ((1u << 26) - 19) : 2 * ((1u << limb_bits(i)) - 1);
    out.limb[i] = vsub_u32(vadd_u32(a.limb[i], vdup_n_u32(two_p)), b.limb[i]);
  }
  return out;
}

template <int kShift>
uint64x2_t carry_step(uint64x2_t& limb, uint64x2_t next) {
  const uint64x2_t carry = vshrq_n_u64(limb, kShift);
  limb = vandq_u64(limb, vdupq_n_u64((std::uint64_t{1} << kShift) - 1));
  return vaddq_u64(next, carry);
}

// Carries the wide limbs down to their widths; the carry out of limb 9
// re-enters limb 0 times 19 (2^255 = 19 mod p).
Pair carry(uint64x2_t h[kLimbs]) {
  h[1] = carry_step<26>(h[0], h[1]);
  h[2] = carry_step<25>(h[1], h[2]);
  h[3] = carry_step<26>(h[2], h[3]);
  h[4] = carry_step<25>(h[3], h[4]);
  h[5] = carry_step<26>(h[4], h[5]);
  h[6] = carry_step<25>(h[5], h[6]);
  h[7] = carry_step<26>(h[6], h[7]);
  h[8] = carry_step<25>(h[7], h[8]);
  h[9] = carry_step<26>(h[8], h[9]);
  const uint64x2_t top = vshrq_n_u64(h[9], 25);
  h[9] = vandq_u64(h[9], vdupq_n_u64((std::uint64_t{1} << 25) - 1));
  // 19 c = 16 c + 2 c + c.
  h[0] = vaddq_u64(h[0], vaddq_u64(vshlq_n_u64(top, 4), vaddq_u64(vshlq_n_u64(top, 1), top)));
  h[1] = carry_step<26>(h[0], h[1]);
  Pair out;
  for (int i = 0; i < kLimbs; ++i) {
    out.limb[i] = vmovn_u64(h[i]);
  }
  return out;
}

// Lane by lane, a * b: limb products whose weights add past 2^255 come back
// times 19, and the product of two odd limbs counts twice (their offsets are
// each half a bit short).
Pair pair_mul(const Pair& a, const Pair& b) {
  uint32x2_t doubled[kLimbs], times19[kLimbs];
  for (int i = 0; i < kLimbs; ++i) {
    doubled[i] = vshl_n_u32(a.limb[i], 1);
    times19[i] = vmul_n_u32(b.limb[i], 19);
  }
  uint64x2_t h[kLimbs];
  for (int k = 0; k < kLimbs; ++k) {
    h[k] = vdupq_n_u64(0);
  }
  for (int i = 0; i < kLimbs; ++i) {
    for (int j = 0; j < kLimbs; ++j) {
      const uint32x2_t x = (i % 2 == 1 && j % 2 == 1) ? doubled[i] : a.limb[i];
      const uint32x2_t y = i + j >= kLimbs ? times19[j] : b.limb[j];
      h[(i + j) % kLimbs] = vmlal_u32(h[(i + j) % kLimbs], x, y);
    }
  }
  return carry(h);
}

// c a + b for a 32-bit constant c.
Pair pair_mul_small_add(const Pair& a, std::uint32_t c, const Pair& b) {
  uint64x2_t h[kLimbs];
  for (int i = 0; i < kLimbs; ++i) {
    h[i] = vmlal_u32(vmovl_u32(b.limb[i]), a.limb[i], vdup_n_u32(c));
  }
  return carry(h);
}

// Lane `lane` of every limb of a replaced by lane `from` of b.
template <int kLane, int kFrom>
Pair copy_lane(Pair a, const Pair& b) {
  for (int i = 0; i < kLimbs; ++i) {
    a.limb[i] = vcopy_lane_u32(a.limb[i], kLane, b.limb[i], kFrom);
  }
  return a;
}

// (a lane 0, b lane 0) and (a lane 1, b lane 1).
Pair zip_low(const Pair& a, const Pair& b) {
  Pair out;
  for (int i = 0; i < kLimbs; ++i) {
    out.limb[i] = vzip1_u32(a.limb[i], b.limb[i]);
  }
  return out;
}
Pair zip_high(const Pair& a, const Pair& b) {
  Pair out;
  for (int i = 0; i < kLimbs; ++i) {
    out.limb[i] = vzip2_u32(a.limb[i], b.limb[i]);
  }
  return out;
}

// Both lanes exchanged when mask is all ones.
Pair lane_swap(const Pair& a, std::uint32_t mask) {
  Pair out;
  const uint32x2_t m = vdup_n_u32(mask);
  for (int i = 0; i < kLimbs; ++i) {
    out.limb[i] = vbsl_u32(m, vrev64_u32(a.limb[i]), a.limb[i]);
  }
  return out;
}

// Both lanes hold the same element, from a four-word value below 2^255.
Pair to_limbs(const fe25519& a) {
  Pair out;
  for (int i = 0; i < kLimbs; ++i) {
    const int at = kLimbOffset[i];
    std::uint64_t bits = a.v[at / 64] >> (at % 64);
    if (at % 64 + limb_bits(i) > 64) {
      bits |= a.v[at / 64 + 1] << (64 - at % 64);
    }
    out.limb[i] = vdup_n_u32(static_cast<std::uint32_t>(bits & ((std::uint64_t{1} << limb_bits(i)) - 1)));
  }
  return out;
}

// Lane 0 as a four-word loose value.
fe25519 from_limbs(const Pair& a) {
  std::uint64_t words[5] = {};
  for (int i = 0; i < kLimbs; ++i) {
    const int at = kLimbOffset[i];
    const crypto_dword_t shifted = static_cast<crypto_dword_t>(vget_lane_u32(a.limb[i], 0)) << (at % 64);
    std::uint64_t carry = 0;
    words[at / 64] = adc(words[at / 64], static_cast<std::uint64_t>(shifted), carry);
    for (int w = at / 64 + 1; w < 5; ++w) {
      words[w] = adc(words[w], w == at / 64 + 1 ? static_cast<std::uint64_t>(shifted >> 64) : 0, carry);
    }
  }
  return fold_top({{words[0], words[1], words[2], words[3]}}, words[4]);
}

}  // namespace

void x25519_ladder(std::uint8_t out[32], const std::uint8_t scalar_bytes[32], const std::uint8_t point[32]) {
  fe25519 scalar = fe25519_from_bytes(scalar_bytes);
  scalar.v[0] &= ~std::uint64_t{7};
  scalar.v[3] |= std::uint64_t{1} << 62;
  fe25519 u = fe25519_from_bytes(point);
  u.v[3] &= 0x7fffffffffffffff;
  const Pair x1 = to_limbs(u);
  const Pair one = to_limbs(fe25519{{1, 0, 0, 0}});
  const Pair zero = to_limbs(fe25519{{0, 0, 0, 0}});
  // X = (x2, x3) = (1, u), Z = (z2, z3) = (0, 1).
  Pair x = copy_lane<1, 0>(one, x1);
  Pair z = copy_lane<0, 0>(one, zero);
  std::uint64_t previous = 0;
  for (int i = 254; i >= 0; --i) {
    const std::uint64_t bit = (scalar.v[i / 64] >> (i % 64)) & 1;
    const auto mask = static_cast<std::uint32_t>(constant_time_mask_w(bit ^ previous));
    previous = bit;
    x = lane_swap(x, mask);
    z = lane_swap(z, mask);
    const Pair s = pair_add(x, z);                    // (A, C)
    const Pair t = pair_sub(x, z);                    // (B, D)
    const Pair ab = zip_low(s, t);                    // (A, B)
    const Pair da_cb = pair_mul(ab, zip_high(t, s));  // (D A, C B)
    const Pair aa_bb = pair_mul(ab, ab);
    const Pair da = copy_lane<1, 0>(da_cb, da_cb), cb = copy_lane<0, 1>(da_cb, da_cb);
    const Pair sum_difference = copy_lane<1, 1>(pair_add(da, cb), pair_sub(da, cb));
    const Pair x3_q = pair_mul(sum_difference, sum_difference);                      // ((DA + CB)^2, (DA - CB)^2)
    const Pair x2_z3 = pair_mul(copy_lane<1, 1>(aa_bb, x3_q), zip_high(aa_bb, x1));  // (AA BB, x1 (DA - CB)^2)
    const Pair bb_aa = lane_swap(aa_bb, ~std::uint32_t{0});
    const Pair e = pair_sub(aa_bb, bb_aa);  // lane 0: AA - BB
    const Pair z2 = pair_mul(e, pair_mul_small_add(e, 121666, bb_aa));
    x = copy_lane<1, 0>(x2_z3, x3_q);
    z = copy_lane<0, 0>(x2_z3, z2);
  }
  // Bit 0 is clear, so no swap back: lane 0 holds the multiple.
  fe25519_to_bytes(out, PortableField::mul_canonical(from_limbs(x), fe25519_inv(from_limbs(z))));
}

}  // namespace qiz::lc::curve25519

#endif  // defined(__aarch64__)
