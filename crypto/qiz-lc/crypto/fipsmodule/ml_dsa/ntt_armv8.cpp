// The NTT and its inverse on Advanced SIMD, in two passes over eight
// registers each: the three layers of distance 32 and more on one column of
// the polynomial at a time, the five others inside one 32-coefficient block;
// the last two regroup eight coefficients across a register pair. Each
// butterfly is the portable one, so the results are the same bit for bit.
#if defined(__aarch64__)

#include <arm_neon.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/neon_montgomery.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/poly.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/zetas.hpp"

namespace qiz::lc::mldsa::neon {

namespace {

constexpr int kLanes = 4;
constexpr int kRegisters = 8;
constexpr int kBlock = kLanes * kRegisters;  // 32 coefficients

// Eight registers holding the coefficients at base + stride * i.
struct Strip {
  int base;
  int stride;
  int32x4_t v[kRegisters];

  void load(const Poly& a) {
    for (int i = 0; i < kRegisters; ++i) {
      v[i] = vld1q_s32(&a.coeffs[base + stride * i]);
    }
  }
  void store(Poly& a) const {
    for (int i = 0; i < kRegisters; ++i) {
      vst1q_s32(&a.coeffs[base + stride * i], v[i]);
    }
  }
  int position(int i) const { return base + stride * i; }
};

int32x4_t zip_low64(int32x4_t a, int32x4_t b) {
  return vreinterpretq_s32_s64(vzip1q_s64(vreinterpretq_s64_s32(a), vreinterpretq_s64_s32(b)));
}

int32x4_t zip_high64(int32x4_t a, int32x4_t b) {
  return vreinterpretq_s32_s64(vzip2q_s64(vreinterpretq_s64_s32(a), vreinterpretq_s64_s32(b)));
}

int32x4_t four_zetas(std::int32_t z0, std::int32_t z1, std::int32_t z2, std::int32_t z3) {
  const std::int32_t z[kLanes] = {z0, z1, z2, z3};
  return vld1q_s32(z);
}

void forward_butterfly(int32x4_t& a, int32x4_t& b, int32x4_t zeta) {
  const int32x4_t t = montgomery_mul(zeta, b);
  b = vsubq_s32(a, t);
  a = vaddq_s32(a, t);
}

void inverse_butterfly(int32x4_t& a, int32x4_t& b, int32x4_t zeta) {
  const int32x4_t t = a;
  a = vaddq_s32(t, b);
  b = montgomery_mul(zeta, vsubq_s32(t, b));
}

// Forward layers from distance `from` down to `to` (both at least the
// strip's stride); the block of position p in a layer of distance len takes
// zetas[128 / len + p / (2 len)].
void forward_layers(Strip& s, int from, int to) {
  for (int len = from; len >= to; len >>= 1) {
    const int d = len / s.stride;
    for (int i = 0; i < kRegisters; ++i) {
      if ((i & d) == 0) {
        forward_butterfly(s.v[i], s.v[i + d], vdupq_n_s32(kZetas[kN / 2 / len + s.position(i) / (2 * len)]));
      }
    }
  }
}

// Inverse layers from distance `from` up to `to`; the block of position p
// in a layer of distance len takes -zetas[256 / len - 1 - p / (2 len)].
void inverse_layers(Strip& s, int from, int to) {
  for (int len = from; len <= to; len <<= 1) {
    const int d = len / s.stride;
    for (int i = 0; i < kRegisters; ++i) {
      if ((i & d) == 0) {
        inverse_butterfly(s.v[i], s.v[i + d], vdupq_n_s32(-kZetas[kN / len - 1 - s.position(i) / (2 * len)]));
      }
    }
  }
}

// Distances 2 then 1 on the eight coefficients c0..c7 at p in x and y.
void forward_last_two(int32x4_t& x, int32x4_t& y, int p) {
  int32x4_t lo = zip_low64(x, y);   // c0 c1 c4 c5
  int32x4_t hi = zip_high64(x, y);  // c2 c3 c6 c7
  const std::int32_t z2a = kZetas[64 + p / 4];
  const std::int32_t z2b = kZetas[65 + p / 4];
  forward_butterfly(lo, hi, four_zetas(z2a, z2a, z2b, z2b));
  int32x4_t even = vuzp1q_s32(lo, hi);  // c0 c4 c2 c6
  int32x4_t odd = vuzp2q_s32(lo, hi);   // c1 c5 c3 c7
  const int base = 128 + p / 2;
  forward_butterfly(even, odd, four_zetas(kZetas[base], kZetas[base + 2], kZetas[base + 1], kZetas[base + 3]));
  const int32x4_t u = vzip1q_s32(even, odd);  // c0 c1 c4 c5
  const int32x4_t w = vzip2q_s32(even, odd);  // c2 c3 c6 c7
  x = zip_low64(u, w);
  y = zip_high64(u, w);
}

// Distances 1 then 2 on the eight coefficients c0..c7 at p in x and y.
void inverse_first_two(int32x4_t& x, int32x4_t& y, int p) {
  int32x4_t even = vuzp1q_s32(x, y);  // c0 c2 c4 c6
  int32x4_t odd = vuzp2q_s32(x, y);   // c1 c3 c5 c7
  const int base = 255 - p / 2;
  inverse_butterfly(even, odd, four_zetas(-kZetas[base], -kZetas[base - 1], -kZetas[base - 2], -kZetas[base - 3]));
  const int32x4_t first = vzip1q_s32(even, odd);   // c0 c1 c2 c3
  const int32x4_t second = vzip2q_s32(even, odd);  // c4 c5 c6 c7
  int32x4_t lo = zip_low64(first, second);         // c0 c1 c4 c5
  int32x4_t hi = zip_high64(first, second);        // c2 c3 c6 c7
  const std::int32_t z2a = -kZetas[127 - p / 4];
  const std::int32_t z2b = -kZetas[126 - p / 4];
  inverse_butterfly(lo, hi, four_zetas(z2a, z2a, z2b, z2b));
  x = zip_low64(lo, hi);
  y = zip_high64(lo, hi);
}

}  // namespace

void ntt(Poly& a) {
  for (int column = 0; column < kBlock; column += kLanes) {
    Strip s{column, kBlock, {}};
    s.load(a);
    forward_layers(s, kN / 2, kBlock);
    s.store(a);
  }
  for (int block = 0; block < kN; block += kBlock) {
    Strip s{block, kLanes, {}};
    s.load(a);
    forward_layers(s, kBlock / 2, kLanes);
    for (int i = 0; i < kRegisters; i += 2) {
      forward_last_two(s.v[i], s.v[i + 1], s.position(i));
    }
    s.store(a);
  }
}

void invntt(Poly& a) {
  for (int block = 0; block < kN; block += kBlock) {
    Strip s{block, kLanes, {}};
    s.load(a);
    for (int i = 0; i < kRegisters; i += 2) {
      inverse_first_two(s.v[i], s.v[i + 1], s.position(i));
    }
    inverse_layers(s, kLanes, kBlock / 2);
    s.store(a);
  }
  const int32x4_t scale = vdupq_n_s32(kInverseScale);
  for (int column = 0; column < kBlock; column += kLanes) {
    Strip s{column, kBlock, {}};
    s.load(a);
    inverse_layers(s, kBlock, kN / 2);
    for (int32x4_t& v : s.v) {
      v = montgomery_mul(scale, v);
    }
    s.store(a);
  }
}

}  // namespace qiz::lc::mldsa::neon

#endif
