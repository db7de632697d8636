// The polynomial front ends: Advanced SIMD when the capability word has it,
// tested at every call, else the portable routines.
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/poly.hpp"

#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/internal.hpp"

namespace qiz::lc::mlkem {

// Works in place. The back ends may leave different representatives of the same residues, so
// coefficients are comparable only after mlkem_poly_reduce.
void mlkem_poly_ntt(Poly* a) {
#if defined(__aarch64__)
  if (has_neon()) {
    mlkem_ntt_vector(a);
    return;
  }
#endif
  mlkem_ntt_nohw(a);
}

void mlkem_poly_invntt(Poly* a) {
#if defined(__aarch64__)
  if (has_neon()) {
    mlkem_invntt_vector(a);
    return;
  }
#endif
  mlkem_invntt_nohw(a);
}

// Stores each odd coefficient of b times its γ, so a cache goes stale once b changes to other
// residues.
void mlkem_poly_mulcache(MulCache* cache, const Poly* b) {
#if defined(__aarch64__)
  if (has_neon()) {
    mlkem_mulcache_vector(cache, b);
    return;
  }
#endif
  mlkem_mulcache_nohw(cache, b);
}

// The size is part of the name, as the vector back end has one plain function per K, while the
// portable one is a template.
void mlkem_polyvec_basemul_acc_k2(Poly* r, const Poly a[2], const Poly b[2], const MulCache cache[2]) {
#if defined(__aarch64__)
  if (has_neon()) {
    mlkem_basemul_acc_k2_vector(r, a, b, cache);
    return;
  }
#endif
  mlkem_basemul_acc_nohw<2>(r, a, b, cache);
}

void mlkem_polyvec_basemul_acc_k3(Poly* r, const Poly a[3], const Poly b[3], const MulCache cache[3]) {
#if defined(__aarch64__)
  if (has_neon()) {
    mlkem_basemul_acc_k3_vector(r, a, b, cache);
    return;
  }
#endif
  mlkem_basemul_acc_nohw<3>(r, a, b, cache);
}

void mlkem_polyvec_basemul_acc_k4(Poly* r, const Poly a[4], const Poly b[4], const MulCache cache[4]) {
#if defined(__aarch64__)
  if (has_neon()) {
    mlkem_basemul_acc_k4_vector(r, a, b, cache);
    return;
  }
#endif
  mlkem_basemul_acc_nohw<4>(r, a, b, cache);
}

// Needed when a base product stays in the NTT domain; mlkem_poly_invntt already brings the factor
// 2^16.
void mlkem_poly_tomont(Poly* a) {
#if defined(__aarch64__)
  if (has_neon()) {
    mlkem_tomont_vector(a);
    return;
  }
#endif
  mlkem_tomont_nohw(a);
}

// For example, -1 becomes 3328 and 5000 becomes 1671. Encoding and compression rely on this range.
void mlkem_poly_reduce(Poly* a) {
#if defined(__aarch64__)
  if (has_neon()) {
    mlkem_reduce_vector(a);
    return;
  }
#endif
  mlkem_reduce_nohw(a);
}

}  // namespace qiz::lc::mlkem
