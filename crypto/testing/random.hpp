// Reproducible random test inputs.
#pragma once

#include <cstddef>
#include <random>

#include "crypto/testing/hex.hpp"

namespace kelvo::crypto::testing {

inline Bytes random_bytes(std::mt19937_64& rng, std::size_t size) {
  Bytes out(size);
  for (auto& byte : out) {
    byte = static_cast<std::uint8_t>(rng());
  }
  return out;
}

}  // namespace kelvo::crypto::testing
