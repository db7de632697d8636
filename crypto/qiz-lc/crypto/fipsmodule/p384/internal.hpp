// The P-384 routines under the P-384 method: six-word field arithmetic in
// Montgomery form (R = 2^384), the point doubling and the variable-point
// multiplication. Routines with twins of identical results come as `_alt`,
// products on the 64 x 64-bit multiplier (the portable code), and plain,
// the AArch64 code with one Karatsuba level (AArch64 only). Field elements
// are six words, least significant first; every output may alias an input.
#pragma once

#include <cstdint>

#include <qiz-lc/cpu.h>

#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"

namespace qiz::lc::p384 {

inline constexpr int P384_LIMBS = 6;

inline constexpr std::uint64_t kP[P384_LIMBS] = {0x00000000ffffffff, 0xffffffff00000000, 0xfffffffffffffffe,
                                                 0xffffffffffffffff, 0xffffffffffffffff, 0xffffffffffffffff};
inline constexpr std::uint64_t kOrder[P384_LIMBS] = {0xecec196accc52973, 0x581a0db248b0a77a, 0xc7634d81f4372ddf,
                                                     0xffffffffffffffff, 0xffffffffffffffff, 0xffffffffffffffff};
// R mod p = 2^128 + 2^96 - 2^32 + 1, the Montgomery form of 1.
inline constexpr std::uint64_t p384_felem_one[P384_LIMBS] = {0xffffffff00000001, 0x00000000ffffffff, 1, 0, 0, 0};

// Field arithmetic modulo p. add needs a + b < 2p, sub and the results of
// the others are below p; neg takes a <= p.
void p384_felem_add(std::uint64_t out[6], const std::uint64_t a[6], const std::uint64_t b[6]);
void p384_felem_sub(std::uint64_t out[6], const std::uint64_t a[6], const std::uint64_t b[6]);
void p384_felem_neg(std::uint64_t out[6], const std::uint64_t a[6]);
// 1 when any word is non-zero, else 0.
std::uint64_t p384_felem_nonzero(const std::uint64_t a[6]);
// a b R^-1 mod p for any six-word inputs: below 2^384, and below p whenever
// a b < p R.
void p384_felem_mont_mul_alt(std::uint64_t out[6], const std::uint64_t a[6], const std::uint64_t b[6]);
void p384_felem_mont_sqr_alt(std::uint64_t out[6], const std::uint64_t a[6]);
#if defined(__aarch64__)
void p384_felem_mont_mul(std::uint64_t out[6], const std::uint64_t a[6], const std::uint64_t b[6]);
void p384_felem_mont_sqr(std::uint64_t out[6], const std::uint64_t a[6]);
#endif
// a R mod p and a R^-1 mod p for any six-word a, fully reduced.
void p384_felem_to_montgomery(std::uint64_t out[6], const std::uint64_t a[6]);
void p384_felem_from_montgomery(std::uint64_t out[6], const std::uint64_t a[6]);
// a^-1 R^2 mod p (0 for a = 0 mod p), constant time.
void p384_felem_mont_inv(std::uint64_t out[6], const std::uint64_t a[6]);
// The six words of 48 little-endian bytes; out may alias in.
void p384_felem_from_le_bytes(std::uint64_t out[6], const std::uint8_t in[48]);

// 2 in for a point X, Y, Z of 18 words (Z = 0 is infinity); out may alias in.
void p384_jacobian_double_alt(std::uint64_t out[18], const std::uint64_t in[18]);
#if defined(__aarch64__)
void p384_jacobian_double(std::uint64_t out[18], const std::uint64_t in[18]);
#endif

// res = (scalar mod n) point for any six-word scalar; res may alias point.
void p384_jacobian_scalar_mul_alt(std::uint64_t res[18], const std::uint64_t scalar[6], const std::uint64_t point[18]);
#if defined(__aarch64__)
void p384_jacobian_scalar_mul(std::uint64_t res[18], const std::uint64_t scalar[6], const std::uint64_t point[18]);
#endif

// The fixed-base table: entry k of sub-table m (16 m + k) is the affine
// (x, y) of (2k + 1) 2^(20 m) G.
inline constexpr int kBaseSubTables = 20;
alignas(64) extern const std::uint64_t p384_scalar_mul_base_table[kBaseSubTables * 16 * 2 * P384_LIMBS];

// The twins that run at this call.
inline bool p384_plain_twin() {
#if defined(__aarch64__)
  return cpucap::choose_twin(OPENSSL_armcap) == cpucap::Twin::kPlain;
#else
  return false;
#endif
}

inline void p384_felem_mont_mul_any(std::uint64_t out[6], const std::uint64_t a[6], const std::uint64_t b[6]) {
#if defined(__aarch64__)
  if (p384_plain_twin()) {
    p384_felem_mont_mul(out, a, b);
    return;
  }
#endif
  p384_felem_mont_mul_alt(out, a, b);
}

inline void p384_felem_mont_sqr_any(std::uint64_t out[6], const std::uint64_t a[6]) {
#if defined(__aarch64__)
  if (p384_plain_twin()) {
    p384_felem_mont_sqr(out, a);
    return;
  }
#endif
  p384_felem_mont_sqr_alt(out, a);
}

inline void p384_jacobian_double_any(std::uint64_t out[18], const std::uint64_t in[18]) {
#if defined(__aarch64__)
  if (p384_plain_twin()) {
    p384_jacobian_double(out, in);
    return;
  }
#endif
  p384_jacobian_double_alt(out, in);
}

inline void p384_jacobian_scalar_mul_any(std::uint64_t res[18], const std::uint64_t scalar[6],
                                         const std::uint64_t point[18]) {
#if defined(__aarch64__)
  if (p384_plain_twin()) {
    p384_jacobian_scalar_mul(res, scalar, point);
    return;
  }
#endif
  p384_jacobian_scalar_mul_alt(res, scalar, point);
}

}  // namespace qiz::lc::p384
