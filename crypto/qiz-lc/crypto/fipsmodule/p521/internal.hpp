// The P-521 routines under the P-521 method: nine-word field arithmetic on
// plain residues modulo p = 2^521 - 1, the scalar reduction modulo n, the
// point doubling and the variable-point multiplication. Field elements are
// nine words, least significant first; a reduced one is below p, so word 8
// holds at most 9 bits, and p itself is a second zero some inputs may be.
// Every output may alias an input. Routines with twins of identical
// results come as `_alt`, products on the 64 x 64-bit multiplier (the
// portable code), and plain, the AArch64 code with one Karatsuba level and
// part of the word products on the vector unit (AArch64 only); the `_any`
// entries choose the twin for this call.
#pragma once

#include <cstdint>

#include <qiz-lc/cpu.h>

#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"

namespace qiz::lc::p521 {

inline constexpr int P521_LIMBS = 9;

inline constexpr std::uint64_t kP[P521_LIMBS] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, 0x1ff};
inline constexpr std::uint64_t kOrder[P521_LIMBS] = {0xbb6fb71e91386409, 0x3bb5c9b8899c47ae, 0x7fcc0148f709a5d0,
                                                     0x51868783bf2f966b, 0xfffffffffffffffa, 0xffffffffffffffff,
                                                     0xffffffffffffffff, 0xffffffffffffffff, 0x00000000000001ff};
inline constexpr std::uint64_t p521_felem_one[P521_LIMBS] = {1, 0, 0, 0, 0, 0, 0, 0, 0};

// x + y, x - y for inputs below p; -x for x <= p (0 and p give 0).
void p521_felem_add(std::uint64_t z[9], const std::uint64_t x[9], const std::uint64_t y[9]);
void p521_felem_sub(std::uint64_t z[9], const std::uint64_t x[9], const std::uint64_t y[9]);
void p521_felem_neg(std::uint64_t z[9], const std::uint64_t x[9]);
// Zero exactly when every word is zero.
std::uint64_t p521_felem_nz(const std::uint64_t x[9]);
// x y and x^2 mod p for inputs below 2^521; the result is below p.
void p521_felem_mul_alt(std::uint64_t z[9], const std::uint64_t x[9], const std::uint64_t y[9]);
void p521_felem_sqr_alt(std::uint64_t z[9], const std::uint64_t x[9]);
#if defined(__aarch64__)
void p521_felem_mul(std::uint64_t z[9], const std::uint64_t x[9], const std::uint64_t y[9]);
void p521_felem_sqr(std::uint64_t z[9], const std::uint64_t x[9]);
#endif
// x mod p and x mod n for any nine words.
void p521_felem_reduce(std::uint64_t z[9], const std::uint64_t x[9]);
void p521_scalar_reduce(std::uint64_t z[9], const std::uint64_t x[9]);
// x^-1 mod p for any nine words (0 for x = 0 mod p), constant time.
void p521_felem_inv(std::uint64_t z[9], const std::uint64_t x[9]);
// 66 little-endian bytes to nine words (word 8 = b[64] + 256 b[65], neither
// reduced nor masked) and back (word 8 gives its low 16 bits); byte by byte.
void p521_felem_from_le_bytes(std::uint64_t z[9], const std::uint8_t b[66]);
void p521_felem_to_le_bytes(std::uint8_t b[66], const std::uint64_t x[9]);

// 2 a for a point X, Y, Z of 27 words (Z = 0 is infinity), coordinates below p.
void p521_jacobian_double_alt(std::uint64_t res[27], const std::uint64_t a[27]);
#if defined(__aarch64__)
void p521_jacobian_double(std::uint64_t res[27], const std::uint64_t a[27]);
#endif

// res = (scalar mod n) point for any nine-word scalar and coordinates; the
// point at infinity comes out all zero.
void p521_jacobian_scalar_mul_alt(std::uint64_t res[27], const std::uint64_t scalar[9], const std::uint64_t point[27]);
#if defined(__aarch64__)
void p521_jacobian_scalar_mul(std::uint64_t res[27], const std::uint64_t scalar[9], const std::uint64_t point[27]);
#endif

// The fixed-base table: entry k of sub-table m (16 m + k) is the affine
// (x, y) of (2k + 1) 2^(20 m) G.
inline constexpr int kBaseSubTables = 27;
alignas(64) extern const std::uint64_t p521_scalar_mul_base_table[kBaseSubTables * 16 * 2 * P521_LIMBS];

// The twins that run at this call.
inline bool p521_plain_twin() {
#if defined(__aarch64__)
  return cpucap::choose_twin(OPENSSL_armcap) == cpucap::Twin::kPlain;
#else
  return false;
#endif
}

inline void p521_felem_mul_any(std::uint64_t z[9], const std::uint64_t x[9], const std::uint64_t y[9]) {
#if defined(__aarch64__)
  if (p521_plain_twin()) {
    p521_felem_mul(z, x, y);
    return;
  }
#endif
  p521_felem_mul_alt(z, x, y);
}

inline void p521_felem_sqr_any(std::uint64_t z[9], const std::uint64_t x[9]) {
#if defined(__aarch64__)
  if (p521_plain_twin()) {
    p521_felem_sqr(z, x);
    return;
  }
#endif
  p521_felem_sqr_alt(z, x);
}

inline void p521_jacobian_double_any(std::uint64_t res[27], const std::uint64_t a[27]) {
#if defined(__aarch64__)
  if (p521_plain_twin()) {
    p521_jacobian_double(res, a);
    return;
  }
#endif
  p521_jacobian_double_alt(res, a);
}

inline void p521_jacobian_scalar_mul_any(std::uint64_t res[27], const std::uint64_t scalar[9],
                                         const std::uint64_t point[27]) {
#if defined(__aarch64__)
  if (p521_plain_twin()) {
    p521_jacobian_scalar_mul(res, scalar, point);
    return;
  }
#endif
  p521_jacobian_scalar_mul_alt(res, scalar, point);
}

}  // namespace qiz::lc::p521
