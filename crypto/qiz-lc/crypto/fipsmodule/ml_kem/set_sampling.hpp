// How each parameter set draws its matrix and noise: four SHAKE streams at a
// time wherever the counts allow. Only the byte streams are fixed by FIPS 203.
#pragma once

#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/poly.hpp"

namespace qiz::lc::mlkem {

// Â row-major, entry (i, j) from ρ ‖ j ‖ i; Âᵀ when transposed.
template <int K>
void mlkem_sample_matrix(Poly a[K * K], const std::uint8_t rho[32], bool transposed);
// s and e of K-PKE.KeyGen from σ, nonces 0 … 2K−1.
template <int K>
void mlkem_keygen_noise(Poly s[K], Poly e[K], const std::uint8_t sigma[32]);
// y, e1 and e2 of K-PKE.Encrypt from r, nonces 0 … 2K.
template <int K>
void mlkem_encrypt_noise(Poly y[K], Poly e1[K], Poly* e2, const std::uint8_t r[32]);

}  // namespace qiz::lc::mlkem
