// ML-KEM polynomials in Rq = Zq[X]/(X^256 + 1), q = 3329: the NTT and its
// inverse, the multiplication cache, base multiplication with accumulation,
// and the to-Montgomery and canonical reductions. Coefficients are signed
// representatives; only mlkem_poly_reduce makes them canonical. Each routine
// picks its back end from OPENSSL_armcap at every call, and both back ends
// meet the same bounds, so either may follow the other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qiz::lc::mlkem {

inline constexpr int kN = 256;
inline constexpr int kQ = 3329;

struct alignas(32) Poly {
  std::int16_t coeffs[kN];
};

// cache[i] ≡ b̂[2i+1]·γi with γi = 17^(2·BitRev7(i)+1), below q.
struct alignas(32) MulCache {
  std::int16_t coeffs[kN / 2];
};

// FIPS 203 NTT. Accepts coefficients below q, produces below 8q.
void mlkem_poly_ntt(Poly* a);
// FIPS 203 NTT⁻¹ times 2^16. Accepts any coefficient, produces below 8q.
void mlkem_poly_invntt(Poly* a);
// Accepts coefficients below 8q.
void mlkem_poly_mulcache(MulCache* cache, const Poly* b);
// r ≡ 2^-16·Σj â[j] ∘ b̂[j] for â below 4096 and b̂ below 8q.
void mlkem_polyvec_basemul_acc_k2(Poly* r, const Poly a[2], const Poly b[2], const MulCache cache[2]);
void mlkem_polyvec_basemul_acc_k3(Poly* r, const Poly a[3], const Poly b[3], const MulCache cache[3]);
void mlkem_polyvec_basemul_acc_k4(Poly* r, const Poly a[4], const Poly b[4], const MulCache cache[4]);
// Every coefficient times 2^16 mod q, below q.
void mlkem_poly_tomont(Poly* a);
// Every coefficient to [0, q).
void mlkem_poly_reduce(Poly* a);

}  // namespace qiz::lc::mlkem
