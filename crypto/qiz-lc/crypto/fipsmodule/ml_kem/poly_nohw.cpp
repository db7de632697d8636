// The portable polynomial routines: FIPS 203's butterflies on 16-bit
// coefficients with Montgomery and Barrett reductions, reducing only where
// the bounds need it.
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/reduce.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/zetas.hpp"

namespace qiz::lc::mlkem {

// Each layer grows the magnitude by less than q, hence the 8q bound.
void mlkem_ntt_nohw(Poly* a) {
  std::int16_t* c = a->coeffs;
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = fqmul(zeta, c[j + len]);
        c[j + len] = static_cast<std::int16_t>(c[j] - t);
        c[j] = static_cast<std::int16_t>(c[j] + t);
      }
    }
  }
}

// The scaling by 2^9 = 2^16/128 comes first, which brings any 16-bit input
// below q, so every later sum fits.
void mlkem_invntt_nohw(Poly* a) {
  std::int16_t* c = a->coeffs;
  for (auto& x : a->coeffs) {
    x = fqmul(x, kInvNttScale);
  }
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = c[j];
        c[j] = barrett_reduce(static_cast<std::int16_t>(t + c[j + len]));
        c[j + len] = fqmul(static_cast<std::int16_t>(c[j + len] - t), zeta);
      }
    }
  }
}

// Pairs 2i and 2i + 1 have γ and −γ.
void mlkem_mulcache_nohw(MulCache* cache, const Poly* b) {
  for (int i = 0; i < kN / 4; ++i) {
    cache->coeffs[2 * i] = fqmul(b->coeffs[4 * i + 1], kZetas[64 + i]);
    cache->coeffs[2 * i + 1] = fqmul(b->coeffs[4 * i + 3], static_cast<std::int16_t>(-kZetas[64 + i]));
  }
}

// All K products are summed in 32 bits, then reduced once.
template <int K>
void mlkem_basemul_acc_nohw(Poly* r, const Poly a[K], const Poly b[K], const MulCache cache[K]) {
  for (int i = 0; i < kN / 2; ++i) {
    std::int32_t even = 0;
    std::int32_t odd = 0;
    for (int j = 0; j < K; ++j) {
      const std::int32_t a0 = a[j].coeffs[2 * i];
      const std::int32_t a1 = a[j].coeffs[2 * i + 1];
      const std::int32_t b0 = b[j].coeffs[2 * i];
      const std::int32_t b1 = b[j].coeffs[2 * i + 1];
      even += a0 * b0 + a1 * cache[j].coeffs[i];
      odd += a0 * b1 + a1 * b0;
    }
    r->coeffs[2 * i] = montgomery_reduce(even);
    r->coeffs[2 * i + 1] = montgomery_reduce(odd);
  }
}

template void mlkem_basemul_acc_nohw<2>(Poly*, const Poly*, const Poly*, const MulCache*);
template void mlkem_basemul_acc_nohw<3>(Poly*, const Poly*, const Poly*, const MulCache*);
template void mlkem_basemul_acc_nohw<4>(Poly*, const Poly*, const Poly*, const MulCache*);

void mlkem_tomont_nohw(Poly* a) {
  for (auto& x : a->coeffs) {
    x = fqmul(x, kMontSquare);
  }
}

void mlkem_reduce_nohw(Poly* a) {
  for (auto& x : a->coeffs) {
    x = canonical_reduce(x);
  }
}

}  // namespace qiz::lc::mlkem
