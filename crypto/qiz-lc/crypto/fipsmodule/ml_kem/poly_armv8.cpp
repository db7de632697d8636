// The polynomial routines on Advanced SIMD, eight 16-bit coefficients per
// register. Twiddle products are Barrett multiplications, congruent to the
// portable Montgomery products and within the same bounds, so the two back
// ends may follow each other in one computation.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <array>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/reduce.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/zetas.hpp"

namespace qiz::lc::mlkem {

namespace {

// Twiddles of the layers whose blocks are shorter than a register, one per
// lane for each 16-coefficient group after de-interleaving (see pair_split).
struct LaneTwiddles {
  std::int16_t z[16][8];
  std::int16_t companion[16][8];
};

// first_k(block) is the twiddle index of the block of 2·len coefficients.
template <typename FirstK>
constexpr LaneTwiddles lane_twiddles(int len, FirstK k_of_block) {
  LaneTwiddles t{};
  for (int g = 0; g < 16; ++g) {
    for (int lane = 0; lane < 8; ++lane) {
      const Twiddle w = kPlainTwiddles[k_of_block(g * 16 / (2 * len) + lane / len)];
      t.z[g][lane] = w.z;
      t.companion[g][lane] = w.companion;
    }
  }
  return t;
}

constexpr LaneTwiddles kForwardLen4 = lane_twiddles(4, [](int block) { return 32 + block; });
constexpr LaneTwiddles kForwardLen2 = lane_twiddles(2, [](int block) { return 64 + block; });
constexpr LaneTwiddles kInverseLen4 = lane_twiddles(4, [](int block) { return 63 - block; });
constexpr LaneTwiddles kInverseLen2 = lane_twiddles(2, [](int block) { return 127 - block; });

// γ0 … γ127 and their companions, as loadable rows.
constexpr std::array<std::int16_t, 128> kGammaZ = [] {
  std::array<std::int16_t, 128> t{};
  for (int i = 0; i < 128; ++i) {
    t[i] = kGammas[i].z;
  }
  return t;
}();
constexpr std::array<std::int16_t, 128> kGammaCompanion = [] {
  std::array<std::int16_t, 128> t{};
  for (int i = 0; i < 128; ++i) {
    t[i] = kGammas[i].companion;
  }
  return t;
}();

constexpr Twiddle kInvNttScaleTwiddle = {512, barrett_companion(512)};  // 2^16 / 128 mod q
constexpr Twiddle kMontTwiddle = {centred(65536), barrett_companion(centred(65536))};

// a·z − q·round(a·z′ / 2^15): congruent to a·z and below q in magnitude for
// any a and any twiddle in [−1664, 1664].
int16x8_t barrett_mul(int16x8_t a, int16x8_t z, int16x8_t companion) {
  const int16x8_t t = vqrdmulhq_s16(a, companion);
  return vmlsq_s16(vmulq_s16(a, z), t, vdupq_n_s16(kQ));
}

int16x8_t barrett_mul(int16x8_t a, Twiddle w) {
  return barrett_mul(a, vdupq_n_s16(w.z), vdupq_n_s16(w.companion));
}

// Into [−1664, 1664]: round(a·20159 / 2^26) from a doubling high multiply
// and a rounding shift, exactly as the scalar reduction.
int16x8_t barrett_reduce_lanes(int16x8_t a) {
  const int16x8_t t = vrshrq_n_s16(vqdmulhq_s16(a, vdupq_n_s16(kBarrettMultiplier)), 11);
  return vmlsq_s16(a, t, vdupq_n_s16(kQ));
}

// Cooley–Tukey: (lo + t, lo − t) with t = hi·z.
template <typename Mul>
void ct_butterfly(int16x8_t& lo, int16x8_t& hi, Mul mul) {
  const int16x8_t t = mul(hi);
  hi = vsubq_s16(lo, t);
  lo = vaddq_s16(lo, t);
}

// Gentleman–Sande: (lo + hi, (hi − lo)·z).
template <typename Mul>
void gs_butterfly(int16x8_t& lo, int16x8_t& hi, Mul mul) {
  const int16x8_t diff = vsubq_s16(hi, lo);
  lo = vaddq_s16(lo, hi);
  hi = mul(diff);
}

// Sixteen consecutive coefficients as the low and high halves of the blocks
// of 2·len (len 4 or 2) they hold, and back.
void pair_split(int len, int16x8_t& v0, int16x8_t& v1) {
  int16x8_t lo;
  int16x8_t hi;
  if (len == 4) {
    lo = vreinterpretq_s16_s64(vuzp1q_s64(vreinterpretq_s64_s16(v0), vreinterpretq_s64_s16(v1)));
    hi = vreinterpretq_s16_s64(vuzp2q_s64(vreinterpretq_s64_s16(v0), vreinterpretq_s64_s16(v1)));
  } else {
    lo = vreinterpretq_s16_s32(vuzp1q_s32(vreinterpretq_s32_s16(v0), vreinterpretq_s32_s16(v1)));
    hi = vreinterpretq_s16_s32(vuzp2q_s32(vreinterpretq_s32_s16(v0), vreinterpretq_s32_s16(v1)));
  }
  v0 = lo;
  v1 = hi;
}

void pair_join(int len, int16x8_t& lo, int16x8_t& hi) {
  int16x8_t v0;
  int16x8_t v1;
  if (len == 4) {
    v0 = vreinterpretq_s16_s64(vzip1q_s64(vreinterpretq_s64_s16(lo), vreinterpretq_s64_s16(hi)));
    v1 = vreinterpretq_s16_s64(vzip2q_s64(vreinterpretq_s64_s16(lo), vreinterpretq_s64_s16(hi)));
  } else {
    v0 = vreinterpretq_s16_s32(vzip1q_s32(vreinterpretq_s32_s16(lo), vreinterpretq_s32_s16(hi)));
    v1 = vreinterpretq_s16_s32(vzip2q_s32(vreinterpretq_s32_s16(lo), vreinterpretq_s32_s16(hi)));
  }
  lo = v0;
  hi = v1;
}

auto lane_mul(const LaneTwiddles& t, int group) {
  return [&t, group](int16x8_t a) { return barrett_mul(a, vld1q_s16(t.z[group]), vld1q_s16(t.companion[group])); };
}

auto scalar_mul(int k) {
  return [k](int16x8_t a) { return barrett_mul(a, kPlainTwiddles[k]); };
}

}  // namespace

// Pass 1: layers 1 to 3 over columns of eight registers 32 coefficients
// apart. Pass 2: layers 4 to 7 over blocks of 32 consecutive coefficients.
void mlkem_ntt_vector(Poly* a) {
  std::int16_t* c = a->coeffs;
  for (int col = 0; col < 32; col += 8) {
    int16x8_t r[8];
    for (int m = 0; m < 8; ++m) {
      r[m] = vld1q_s16(c + col + 32 * m);
    }
    for (int m = 0; m < 4; ++m) {
      ct_butterfly(r[m], r[m + 4], scalar_mul(1));
    }
    for (int m : {0, 1, 4, 5}) {
      ct_butterfly(r[m], r[m + 2], scalar_mul(2 + m / 4));
    }
    for (int m = 0; m < 8; m += 2) {
      ct_butterfly(r[m], r[m + 1], scalar_mul(4 + m / 2));
    }
    for (int m = 0; m < 8; ++m) {
      vst1q_s16(c + col + 32 * m, r[m]);
    }
  }
  for (int b = 0; b < 8; ++b) {
    std::int16_t* block = c + 32 * b;
    int16x8_t v[4];
    for (int m = 0; m < 4; ++m) {
      v[m] = vld1q_s16(block + 8 * m);
    }
    ct_butterfly(v[0], v[2], scalar_mul(8 + b));
    ct_butterfly(v[1], v[3], scalar_mul(8 + b));
    ct_butterfly(v[0], v[1], scalar_mul(16 + 2 * b));
    ct_butterfly(v[2], v[3], scalar_mul(17 + 2 * b));
    for (int h = 0; h < 2; ++h) {
      int16x8_t& lo = v[2 * h];
      int16x8_t& hi = v[2 * h + 1];
      const int group = 2 * b + h;
      pair_split(4, lo, hi);
      ct_butterfly(lo, hi, lane_mul(kForwardLen4, group));
      pair_join(4, lo, hi);
      pair_split(2, lo, hi);
      ct_butterfly(lo, hi, lane_mul(kForwardLen2, group));
      pair_join(2, lo, hi);
    }
    for (int m = 0; m < 4; ++m) {
      vst1q_s16(block + 8 * m, v[m]);
    }
  }
}

// The mirror image, after scaling by 2^16/128. Each layer doubles the bound
// of the sums and products stay below q: from q after the scaling to 8q
// after three layers, where one Barrett reduction brings everything to 1664
// or less; the four layers left end below 16·1664 < 8q.
void mlkem_invntt_vector(Poly* a) {
  std::int16_t* c = a->coeffs;
  for (int b = 0; b < 8; ++b) {
    std::int16_t* block = c + 32 * b;
    int16x8_t v[4];
    for (int m = 0; m < 4; ++m) {
      v[m] = barrett_mul(vld1q_s16(block + 8 * m), kInvNttScaleTwiddle);
    }
    for (int h = 0; h < 2; ++h) {
      int16x8_t& lo = v[2 * h];
      int16x8_t& hi = v[2 * h + 1];
      const int group = 2 * b + h;
      pair_split(2, lo, hi);
      gs_butterfly(lo, hi, lane_mul(kInverseLen2, group));
      pair_join(2, lo, hi);
      pair_split(4, lo, hi);
      gs_butterfly(lo, hi, lane_mul(kInverseLen4, group));
      pair_join(4, lo, hi);
    }
    gs_butterfly(v[0], v[1], scalar_mul(31 - 2 * b));
    gs_butterfly(v[2], v[3], scalar_mul(30 - 2 * b));
    for (auto& x : v) {
      x = barrett_reduce_lanes(x);
    }
    gs_butterfly(v[0], v[2], scalar_mul(15 - b));
    gs_butterfly(v[1], v[3], scalar_mul(15 - b));
    for (int m = 0; m < 4; ++m) {
      vst1q_s16(block + 8 * m, v[m]);
    }
  }
  for (int col = 0; col < 32; col += 8) {
    int16x8_t r[8];
    for (int m = 0; m < 8; ++m) {
      r[m] = vld1q_s16(c + col + 32 * m);
    }
    for (int m = 0; m < 8; m += 2) {
      gs_butterfly(r[m], r[m + 1], scalar_mul(7 - m / 2));
    }
    for (int m : {0, 1, 4, 5}) {
      gs_butterfly(r[m], r[m + 2], scalar_mul(3 - m / 4));
    }
    for (int m = 0; m < 4; ++m) {
      gs_butterfly(r[m], r[m + 4], scalar_mul(1));
    }
    for (int m = 0; m < 8; ++m) {
      vst1q_s16(c + col + 32 * m, r[m]);
    }
  }
}

void mlkem_mulcache_vector(MulCache* cache, const Poly* b) {
  for (int i = 0; i < kN / 2; i += 8) {
    const int16x8_t odd = vuzp2q_s16(vld1q_s16(b->coeffs + 2 * i), vld1q_s16(b->coeffs + 2 * i + 8));
    vst1q_s16(cache->coeffs + i, barrett_mul(odd, vld1q_s16(&kGammaZ[i]), vld1q_s16(&kGammaCompanion[i])));
  }
}

namespace {

// The scalar Montgomery reduction, lane by lane, narrowing to 16 bits.
int16x4_t montgomery_reduce_lanes(int32x4_t x) {
  const int16x4_t t = vmul_s16(vmovn_s32(x), vdup_n_s16(kQinv));
  return vshrn_n_s32(vmlsl_s16(x, t, vdup_n_s16(kQ)), 16);
}

// Eight pairs per step: even and odd coefficients de-interleaved, products
// accumulated in 32 bits over the K polynomials, one reduction per output.
template <int K>
void basemul_acc_vector(Poly* r, const Poly a[K], const Poly b[K], const MulCache cache[K]) {
  for (int i = 0; i < kN; i += 16) {
    int32x4_t even_lo = vdupq_n_s32(0);
    int32x4_t even_hi = vdupq_n_s32(0);
    int32x4_t odd_lo = vdupq_n_s32(0);
    int32x4_t odd_hi = vdupq_n_s32(0);
    for (int j = 0; j < K; ++j) {
      const int16x8x2_t av = vld2q_s16(a[j].coeffs + i);
      const int16x8x2_t bv = vld2q_s16(b[j].coeffs + i);
      const int16x8_t cv = vld1q_s16(cache[j].coeffs + i / 2);
      even_lo = vmlal_s16(even_lo, vget_low_s16(av.val[0]), vget_low_s16(bv.val[0]));
      even_lo = vmlal_s16(even_lo, vget_low_s16(av.val[1]), vget_low_s16(cv));
      even_hi = vmlal_high_s16(even_hi, av.val[0], bv.val[0]);
      even_hi = vmlal_high_s16(even_hi, av.val[1], cv);
      odd_lo = vmlal_s16(odd_lo, vget_low_s16(av.val[0]), vget_low_s16(bv.val[1]));
      odd_lo = vmlal_s16(odd_lo, vget_low_s16(av.val[1]), vget_low_s16(bv.val[0]));
      odd_hi = vmlal_high_s16(odd_hi, av.val[0], bv.val[1]);
      odd_hi = vmlal_high_s16(odd_hi, av.val[1], bv.val[0]);
    }
    int16x8x2_t out;
    out.val[0] = vcombine_s16(montgomery_reduce_lanes(even_lo), montgomery_reduce_lanes(even_hi));
    out.val[1] = vcombine_s16(montgomery_reduce_lanes(odd_lo), montgomery_reduce_lanes(odd_hi));
    vst2q_s16(r->coeffs + i, out);
  }
}

}  // namespace

void mlkem_basemul_acc_k2_vector(Poly* r, const Poly a[2], const Poly b[2], const MulCache cache[2]) {
  basemul_acc_vector<2>(r, a, b, cache);
}

void mlkem_basemul_acc_k3_vector(Poly* r, const Poly a[3], const Poly b[3], const MulCache cache[3]) {
  basemul_acc_vector<3>(r, a, b, cache);
}

void mlkem_basemul_acc_k4_vector(Poly* r, const Poly a[4], const Poly b[4], const MulCache cache[4]) {
  basemul_acc_vector<4>(r, a, b, cache);
}

void mlkem_tomont_vector(Poly* a) {
  for (int i = 0; i < kN; i += 8) {
    vst1q_s16(a->coeffs + i, barrett_mul(vld1q_s16(a->coeffs + i), kMontTwiddle));
  }
}

void mlkem_reduce_vector(Poly* a) {
  for (int i = 0; i < kN; i += 8) {
    const int16x8_t r = barrett_reduce_lanes(vld1q_s16(a->coeffs + i));
    const int16x8_t negative = vshrq_n_s16(r, 15);
    vst1q_s16(a->coeffs + i, vaddq_s16(r, vandq_s16(negative, vdupq_n_s16(kQ))));
  }
}

}  // namespace qiz::lc::mlkem

#endif
