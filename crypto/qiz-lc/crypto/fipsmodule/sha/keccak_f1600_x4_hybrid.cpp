// Four Keccak-f[1600] permutations at once: states 0 and 1 as two-lane
// Advanced SIMD vectors in textbook rounds, states 2 and 3 one after the
// other in the deferred-rotation scalar rounds. One vector round runs
// beside every two scalar rounds, so the vector unit and the integer unit
// finish together.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstring>

#include "crypto/qiz-lc/crypto/fipsmodule/sha/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/keccak_rounds.hpp"

namespace qiz::lc::sha {
namespace {

// A left shift and a shift-right-and-insert.
struct VectorRotate {
  template <unsigned kBits>
  static uint64x2_t rotl(uint64x2_t v) {
    if constexpr (kBits % 64 == 0) {
      return v;
    } else {
      return vsriq_n_u64(vshlq_n_u64(v, kBits % 64), v, 64 - kBits % 64);
    }
  }
};

}  // namespace

void keccak_f1600_x4_hybrid(std::uint64_t states[4 * 25], const std::uint64_t round_constants[kKeccakRounds]) {
  uint64x2_t pair[25];
  for (int i = 0; i < 25; ++i) {
    pair[i] = vcombine_u64(vcreate_u64(states[i]), vcreate_u64(states[25 + i]));
  }
  // The vector side walks the constants once across both passes.
  const std::uint64_t* vector_rc = round_constants;
  for (std::uint64_t* scalar_state : {states + 50, states + 75}) {
    std::uint64_t s[25];
    std::memcpy(s, scalar_state, sizeof s);
    for (int round = 0; round < kKeccakRounds; round += 2) {
      keccak::textbook_round<VectorRotate>(pair, vdupq_n_u64(*vector_rc++));
      if (round == 0) {
        keccak::deferred_first_round(s, round_constants[0]);
      } else {
        keccak::deferred_next_round(s, round_constants[round]);
      }
      keccak::deferred_next_round(s, round_constants[round + 1]);
    }
    keccak::deferred_restore(s);
    std::memcpy(scalar_state, s, sizeof s);
  }
  for (int i = 0; i < 25; ++i) {
    states[i] = vgetq_lane_u64(pair[i], 0);
    states[25 + i] = vgetq_lane_u64(pair[i], 1);
  }
}

}  // namespace qiz::lc::sha

#endif  // __aarch64__
