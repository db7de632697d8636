// The bound on signing attempts: mask nonces kappa = 0, l, 2l, ... while
// kappa <= 65535 - 2l, so every nonce kappa + j stays within 16 bits. That is
// at most 16382, 13106 or 9361 attempts for l = 4, 5 or 7.
#pragma once

#include <cstdint>

namespace qiz::lc::mldsa {

// Calls attempt(kappa) until it returns true (then true) or the nonces run
// out (then false).
template <int L, typename Attempt>
bool run_attempts(Attempt&& attempt) {
  for (unsigned kappa = 0; kappa <= 65535 - 2 * L; kappa += L) {
    if (attempt(static_cast<std::uint16_t>(kappa))) {
      return true;
    }
  }
  return false;
}

}  // namespace qiz::lc::mldsa
