// ML-DSA's field, polynomial type and per-set constants (FIPS 204). The
// per-set constants are template arguments, so each set gets its own
// instances and no inner loop tests which set it runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qiz::lc::mldsa {

inline constexpr std::int32_t kQ = 8380417;
inline constexpr int kN = 256;
inline constexpr int kD = 13;
// q^-1 mod 2^32, for Montgomery reduction with R = 2^32.
inline constexpr std::uint32_t kQInv = 58728449;

inline constexpr std::int32_t kGamma2Low = (kQ - 1) / 88;   // 95232: ML-DSA-44
inline constexpr std::int32_t kGamma2High = (kQ - 1) / 32;  // 261888: ML-DSA-65 and -87
inline constexpr std::int32_t kGamma1Low = 1 << 17;         // ML-DSA-44
inline constexpr std::int32_t kGamma1High = 1 << 19;        // ML-DSA-65 and -87

// Coefficients are signed; aligned for the vector code.
struct alignas(16) Poly {
  std::int32_t coeffs[kN];
};

template <int K, int L, int Eta, int Tau, std::int32_t Gamma1, std::int32_t Gamma2, int Omega, std::size_t CTildeBytes>
struct ParameterSet {
  static constexpr int kK = K;
  static constexpr int kL = L;
  static constexpr int kEta = Eta;
  static constexpr int kTau = Tau;
  static constexpr std::int32_t kGamma1 = Gamma1;
  static constexpr std::int32_t kGamma2 = Gamma2;
  static constexpr int kOmega = Omega;
  static constexpr std::size_t kCTildeBytes = CTildeBytes;
  static constexpr std::int32_t kBeta = Tau * Eta;
};

using MlDsa44 = ParameterSet<4, 4, 2, 39, kGamma1Low, kGamma2Low, 80, 32>;
using MlDsa65 = ParameterSet<6, 5, 4, 49, kGamma1High, kGamma2High, 55, 48>;
using MlDsa87 = ParameterSet<8, 7, 2, 60, kGamma1High, kGamma2High, 75, 64>;

}  // namespace qiz::lc::mldsa
