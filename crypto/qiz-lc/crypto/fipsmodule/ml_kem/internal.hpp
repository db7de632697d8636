// The back ends behind poly.hpp: portable routines for every machine and
// Advanced SIMD ones on AArch64, with the twiddle tables the latter read.
#pragma once

#include <cstdint>

#include <qiz-lc/cpu.h>

#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/poly.hpp"

namespace qiz::lc::mlkem {

// Read at every call: the vector paths are chosen per call.
inline bool has_neon() { return (OPENSSL_armcap & cpucap::kAdvancedSimd) != 0; }

void mlkem_ntt_nohw(Poly* a);
void mlkem_invntt_nohw(Poly* a);
void mlkem_mulcache_nohw(MulCache* cache, const Poly* b);
template <int K>
void mlkem_basemul_acc_nohw(Poly* r, const Poly a[K], const Poly b[K], const MulCache cache[K]);
void mlkem_tomont_nohw(Poly* a);
void mlkem_reduce_nohw(Poly* a);

extern template void mlkem_basemul_acc_nohw<2>(Poly*, const Poly*, const Poly*, const MulCache*);
extern template void mlkem_basemul_acc_nohw<3>(Poly*, const Poly*, const Poly*, const MulCache*);
extern template void mlkem_basemul_acc_nohw<4>(Poly*, const Poly*, const Poly*, const MulCache*);

#if defined(__aarch64__)
void mlkem_ntt_vector(Poly* a);
void mlkem_invntt_vector(Poly* a);
void mlkem_mulcache_vector(MulCache* cache, const Poly* b);
void mlkem_basemul_acc_k2_vector(Poly* r, const Poly a[2], const Poly b[2], const MulCache cache[2]);
void mlkem_basemul_acc_k3_vector(Poly* r, const Poly a[3], const Poly b[3], const MulCache cache[3]);
void mlkem_basemul_acc_k4_vector(Poly* r, const Poly a[4], const Poly b[4], const MulCache cache[4]);
void mlkem_tomont_vector(Poly* a);
void mlkem_reduce_vector(Poly* a);
#endif

}  // namespace qiz::lc::mlkem
