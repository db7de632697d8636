// Keccak-f[1600] with deferred rotations: round 0 leaves the standard lane
// representation, rounds 1 to 23 keep the rotated one, and the lanes are
// rotated back at the end. Serves the cores whose exclusive-or and and-not
// instructions take a rotated operand for free.
#include <cstring>

#include "crypto/qiz-lc/crypto/fipsmodule/sha/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/keccak_rounds.hpp"

namespace qiz::lc::sha {

void keccak_f1600_tuned(std::uint64_t state[25], const std::uint64_t round_constants[kKeccakRounds]) {
  std::uint64_t s[25];
  std::memcpy(s, state, sizeof s);
  keccak::deferred_first_round(s, round_constants[0]);
  for (int round = 1; round < kKeccakRounds; ++round) {
    keccak::deferred_next_round(s, round_constants[round]);
  }
  keccak::deferred_restore(s);
  std::memcpy(state, s, sizeof s);
}

}  // namespace qiz::lc::sha
