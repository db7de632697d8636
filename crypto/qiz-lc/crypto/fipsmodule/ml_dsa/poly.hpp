// ML-DSA polynomial arithmetic. Each operation has a portable version and,
// on AArch64, an Advanced SIMD one; the front ends choose from
// OPENSSL_armcap at every call, and both give results congruent modulo q
// within the same bounds.
#pragma once

#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/params.hpp"

namespace qiz::lc::mldsa {

// FIPS 204's NTT with Montgomery twiddles, in place; output in its
// bit-reversed order. Input below q in magnitude gives output below 9q.
void ntt(Poly& a);
// The inverse, times 2^32: it cancels the 2^-32 of the Montgomery products
// before it. Output below q in magnitude.
void invntt(Poly& a);

// a[n] = a[n] * b[n] * 2^-32 mod q, below q in magnitude.
void pointwise_montgomery(Poly& a, const Poly& b);
// out[n] = sum over j of row[j][n] * vec[j][n], times 2^-32, with one
// reduction; L is 4, 5 or 7.
template <int L>
void pointwise_acc(Poly& out, const Poly row[L], const Poly vec[L]);

// Adds q to each negative coefficient.
void caddq(Poly& a);
// Each coefficient to a representative of at most 6283009 in magnitude.
void reduce32(Poly& a);
// a += b and a -= b, coefficient-wise without reduction.
void add(Poly& a, const Poly& b);
void subtract(Poly& a, const Poly& b);

// 1 when some coefficient has magnitude at least bound, else 0. Looks at
// every coefficient; the answer alone is made public.
int check_norm(const Poly& a, std::int32_t bound);

// FIPS 204 Decompose of canonical w: high parts into w1, low parts in w.
// Gamma2 is 95232 or 261888.
template <std::int32_t Gamma2>
void decompose(Poly& w1, Poly& w);
// FIPS 204 UseHint: w (canonical) becomes its corrected high parts.
template <std::int32_t Gamma2>
void use_hint(Poly& w, const Poly& hint);

// FIPS 204 Power2Round of canonical t: high parts into t1, low parts in t.
void power2round(Poly& t1, Poly& t);

// The portable versions.
namespace nohw {
void ntt(Poly& a);
void invntt(Poly& a);
void pointwise_montgomery(Poly& a, const Poly& b);
template <int L>
void pointwise_acc(Poly& out, const Poly row[L], const Poly vec[L]);
void caddq(Poly& a);
int check_norm(const Poly& a, std::int32_t bound);
template <std::int32_t Gamma2>
void decompose(Poly& w1, Poly& w);
template <std::int32_t Gamma2>
void use_hint(Poly& w, const Poly& hint);
}  // namespace nohw

#if defined(__aarch64__)
// The Advanced SIMD versions, bit for bit the portable results.
namespace neon {
void ntt(Poly& a);
void invntt(Poly& a);
void pointwise_montgomery(Poly& a, const Poly& b);
template <int L>
void pointwise_acc(Poly& out, const Poly row[L], const Poly vec[L]);
void caddq(Poly& a);
int check_norm(const Poly& a, std::int32_t bound);
template <std::int32_t Gamma2>
void decompose(Poly& w1, Poly& w);
template <std::int32_t Gamma2>
void use_hint(Poly& w, const Poly& hint);
}  // namespace neon
#endif

}  // namespace qiz::lc::mldsa
