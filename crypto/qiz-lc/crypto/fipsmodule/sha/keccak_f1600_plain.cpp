// Keccak-f[1600] in textbook rounds: theta, rho and pi, chi, iota.
#include <cstring>

#include "crypto/qiz-lc/crypto/fipsmodule/sha/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/keccak_rounds.hpp"

namespace qiz::lc::sha {

void keccak_f1600_plain(std::uint64_t state[25]) {
  std::uint64_t a[25];
  std::memcpy(a, state, sizeof a);
  for (const std::uint64_t rc : keccak::kRoundConstants) {
    keccak::textbook_round<keccak::ScalarRotate>(a, rc);
  }
  std::memcpy(state, a, sizeof a);
}

}  // namespace qiz::lc::sha
