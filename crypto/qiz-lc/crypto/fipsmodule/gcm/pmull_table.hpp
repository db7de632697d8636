// The PMULL table layout, shared by the PMULL GHASH trio and the fused
// AES-GCM kernels: P1..P8 in entries 0, 2, 3, 5, 6, 8, 9, 11 (word 0 = hi,
// word 1 = lo), and in entries 1, 4, 7, 10 the Karatsuba pre-sums
// (hi ^ lo) of the pair of powers around each.
#pragma once

#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstddef>

#include "crypto/qiz-lc/crypto/fipsmodule/gcm/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/gcm/polyval.hpp"

namespace qiz::lc::gcm::pmull {

inline constexpr std::size_t kPowers = 8;
inline constexpr std::size_t kPowerEntry[kPowers] = {0, 2, 3, 5, 6, 8, 9, 11};
inline constexpr std::size_t kPreSumEntry[kPowers / 2] = {1, 4, 7, 10};

__attribute__((target("+crypto"))) inline void mul64(std::uint64_t* out_lo, std::uint64_t* out_hi, std::uint64_t a,
                                                     std::uint64_t b) {
  const uint64x2_t p = vreinterpretq_u64_p128(vmull_p64(a, b));
  *out_lo = vgetq_lane_u64(p, 0);
  *out_hi = vgetq_lane_u64(p, 1);
}

// P_k, k = 1..8.
inline polyval::Words power(const u128 Htable[kHtableEntries], std::size_t k) {
  const u128& entry = Htable[kPowerEntry[k - 1]];
  return {entry.word[1], entry.word[0]};
}

inline void store_powers(u128 Htable[kHtableEntries], const polyval::Words powers[kPowers]) {
  for (std::size_t k = 0; k < kPowers; ++k) {
    Htable[kPowerEntry[k]] = {{powers[k].hi, powers[k].lo}};
  }
  for (std::size_t pair = 0; pair < kPowers / 2; ++pair) {
    const polyval::Words& a = powers[2 * pair];
    const polyval::Words& b = powers[2 * pair + 1];
    Htable[kPreSumEntry[pair]] = {{a.hi ^ a.lo, b.hi ^ b.lo}};
  }
}

}  // namespace qiz::lc::gcm::pmull

#endif  // __aarch64__
