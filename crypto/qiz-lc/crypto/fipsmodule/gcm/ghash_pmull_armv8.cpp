// GHASH with the 64-bit polynomial multiply. The table holds the powers
// P1..P8 of the twisted key and the Karatsuba pre-sums of each pair, so the
// multi-block hash reduces once per four blocks (two below 64 bytes) and
// the fused AES-GCM kernels once per group.
#if defined(__aarch64__)

#include <arm_neon.h>

#include "crypto/qiz-lc/crypto/fipsmodule/gcm/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/gcm/pmull_table.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/gcm/polyval.hpp"

namespace qiz::lc::gcm {

namespace {

using polyval::Wide;
using polyval::Words;

// Xi ^ B1 times P_n, B2 times P_(n-1), ..., Bn times P1: n blocks, one
// reduction.
Words hash_group(Words x, const u128 Htable[kHtableEntries], const std::uint8_t* in, std::size_t n) {
  Wide sum = polyval::multiply_wide(x ^ polyval::load_block(in), pmull::power(Htable, n), pmull::mul64);
  for (std::size_t j = 1; j < n; ++j) {
    sum ^= polyval::multiply_wide(polyval::load_block(in + 16 * j), pmull::power(Htable, n - j), pmull::mul64);
  }
  return polyval::reduce(sum);
}

}  // namespace

void gcm_init_pmull(u128 Htable[kHtableEntries], const std::uint64_t H[2]) {
  Words powers[pmull::kPowers];
  powers[0] = polyval::twist(H);
  for (std::size_t k = 1; k < pmull::kPowers; ++k) {
    powers[k] = polyval::dot(powers[k - 1], powers[0], pmull::mul64);
  }
  pmull::store_powers(Htable, powers);
}

void gcm_gmult_pmull(std::uint8_t Xi[16], const u128 Htable[kHtableEntries]) {
  polyval::gmult(Xi, pmull::power(Htable, 1), pmull::mul64);
}

// Whole blocks only, like the portable routine: a remainder is ignored.
void gcm_ghash_pmull(std::uint8_t Xi[16], const u128 Htable[kHtableEntries], const std::uint8_t* in, std::size_t len) {
  Words x = polyval::load_block(Xi);
  std::size_t blocks = len / 16;
  const std::size_t group = blocks >= 4 ? 4 : 2;
  for (; blocks >= group; blocks -= group, in += 16 * group) {
    x = hash_group(x, Htable, in, group);
  }
  if (blocks != 0) {
    x = hash_group(x, Htable, in, blocks);
  }
  polyval::store_block(Xi, x);
}

}  // namespace qiz::lc::gcm

#endif  // __aarch64__
