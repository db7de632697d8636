// FIPS 204's samplers on SHAKE output: SampleInBall, ExpandA (RejNTTPoly),
// ExpandS (RejBoundedPoly) and ExpandMask, and the rejection kernels under
// them. None can fail: they squeeze until every polynomial is full. Squeeze
// buffers live on the stack and are wiped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/params.hpp"

namespace qiz::lc::mldsa {

inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;
// First squeezes, sized so one pass usually fills a polynomial.
inline constexpr std::size_t kUniformFirstBytes = 5 * kShake128Rate;
template <int Eta>
inline constexpr std::size_t kEtaFirstBytes = Eta == 2 ? kShake256Rate : 2 * kShake256Rate;
inline constexpr std::size_t kMaskFirstBytes = 5 * kShake256Rate;

// SampleInBall(c̃) with P's tau; c̃ has P::kCTildeBytes bytes. Coefficients
// are +1 and -1.
template <typename P>
void sample_in_ball(Poly& c, const std::uint8_t* c_tilde);

// ExpandA(rho): P::kK rows of P::kL entries, row-major.
template <typename P>
void expand_a(Poly* matrix, const std::uint8_t rho[32]);

// A matrix entry's input: rho, then its column, then its row.
inline constexpr std::size_t kMatrixInputBytes = 34;

// RejNTTPoly of four inputs at once.
void expand_a_x4(Poly* const out[4], const std::uint8_t* const inputs[4]);
// RejNTTPoly of one input over a single SHAKE128 stream.
void expand_a_single(Poly& out, const std::uint8_t input[kMatrixInputBytes]);

// RejBoundedPoly of rho' and each 16-bit nonce.
void expand_s_eta2_x4(Poly* const out[4], const std::uint8_t rho_prime[64], const std::uint16_t nonces[4]);
void expand_s_eta4_x4(Poly* const out[4], const std::uint8_t rho_prime[64], const std::uint16_t nonces[4]);

// ExpandMask polynomials of rho'' and each 16-bit nonce.
template <std::int32_t Gamma1>
void expand_mask_x4(Poly* const out[4], const std::uint8_t rho_mask[64], const std::uint16_t nonces[4]);
// ExpandMask(rho'', kappa): y[j] from nonce kappa + j; kappa + l - 1 must
// fit in 16 bits.
template <typename P>
void expand_mask(Poly y[P::kL], const std::uint8_t rho_mask[64], std::uint16_t kappa);

// Continues RejNTTPoly over len bytes from count accepted coefficients;
// returns the new count, at most 256. len is a multiple of 24, the vector
// kernel's smallest step.
unsigned rej_uniform(Poly& a, unsigned count, const std::uint8_t* buf, std::size_t len);
// RejBoundedPoly from coefficient 0 over len bytes, a multiple of 8 (the
// vector kernel's step); returns the count, at most 256.
unsigned rej_eta2(Poly& a, const std::uint8_t* buf, std::size_t len);
unsigned rej_eta4(Poly& a, const std::uint8_t* buf, std::size_t len);
// Continues RejBoundedPoly from count accepted coefficients: rej_eta2 or
// rej_eta4 while the polynomial is empty, else the scalar rule.
template <int Eta>
unsigned rej_eta_from(Poly& a, unsigned count, const std::uint8_t* buf, std::size_t len);

// The scalar rules, from count accepted coefficients. RejBoundedPoly's
// acceptance of each nibble is made public: rejected nibbles say nothing of
// the kept ones.
namespace nohw {
unsigned rej_uniform(Poly& a, unsigned count, const std::uint8_t* buf, std::size_t len);
template <int Eta>
unsigned rej_eta(Poly& a, unsigned count, const std::uint8_t* buf, std::size_t len);
}  // namespace nohw

#if defined(__aarch64__)
// The vector kernels fill a polynomial from coefficient 0 and write all 256
// coefficients: from the returned count on, 0 (uniform) or Eta. Uniform
// takes 48 bytes a step, then at most one 24-byte step; Eta takes 8 bytes
// a step; bytes after the last whole step are not read.
namespace neon {
unsigned rej_uniform(Poly& a, const std::uint8_t* buf, std::size_t len);
template <int Eta>
unsigned rej_eta(Poly& a, const std::uint8_t* buf, std::size_t len);
}  // namespace neon
#endif

}  // namespace qiz::lc::mldsa
