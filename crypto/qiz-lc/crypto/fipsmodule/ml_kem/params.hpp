// The three ML-KEM parameter sets of FIPS 203 and the byte lengths they give.
#pragma once

#include <cstddef>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/encode.hpp"

namespace qiz::lc::mlkem {

inline constexpr std::size_t kSymBytes = 32;
inline constexpr std::size_t kSharedSecretBytes = 32;
inline constexpr std::size_t kSeedBytes = 64;  // d ‖ z

// Other values of K are rejected at compile time.
template <int K>
requires(K == 2 || K == 3 || K == 4) struct Params {
  static constexpr int k = K;
  static constexpr int eta1 = K == 2 ? 3 : 2;
  // The largest set keeps one more bit per coefficient in both ciphertext parts.
  static constexpr int du = K == 4 ? 11 : 10;
  static constexpr int dv = K == 4 ? 5 : 4;
  // For K = 3 these give 1152 for a vector, 1184 for ek, 2400 for dk, 960 for u and 960 + 128 =
  // 1088 for the ciphertext.
  static constexpr std::size_t polyvec_bytes = kPolyBytes * K;
  static constexpr std::size_t ek_bytes = polyvec_bytes + kSymBytes;
  static constexpr std::size_t dk_bytes = polyvec_bytes + ek_bytes + 2 * kSymBytes;
  static constexpr std::size_t u_bytes = 32 * du * K;
  static constexpr std::size_t ciphertext_bytes = u_bytes + 32 * dv;
};

}  // namespace qiz::lc::mlkem
