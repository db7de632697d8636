// Shared by the curve tests: 32-byte strings and the capability words under
// which the routines are checked: the portable code (0), the plain AArch64
// routines (Advanced SIMD only) and the `_alt` routines (a core with the wide
// multiplier added to what was detected). On other machines every word runs
// the portable code.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include <qiz-lc/cpu.h>

#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"
#include "crypto/testing/hex.hpp"

namespace qiz::lc::curve25519_testing {

using Bytes32 = std::array<std::uint8_t, 32>;

inline std::vector<std::uint32_t> capability_words() {
  return {0, cpucap::kAdvancedSimd, OPENSSL_armcap | cpucap::kNeoverseV1};
}

// Shorter hex is padded with zero bytes at the end (the high bytes).
inline Bytes32 bytes32(std::string_view hex) {
  Bytes32 out{};
  const auto bytes = kelvo::crypto::testing::hex(hex);
  std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
  return out;
}

inline Bytes32 random_bytes32(std::mt19937_64& rng) {
  Bytes32 out;
  for (auto& byte : out) {
    byte = static_cast<std::uint8_t>(rng());
  }
  return out;
}

}  // namespace qiz::lc::curve25519_testing
