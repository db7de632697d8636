// GHASH with the 64-bit polynomial multiply. The table holds the powers
// P1..P8 of the twisted key and the Karatsuba pre-sums of each pair, so the
// multi-block hash reduces once per four blocks (two below 64 bytes) and
// the fused AES-GCM kernels once per group. Products and reductions stay on
// the vector unit.
#if defined(__aarch64__)

#include <arm_neon.h>

#include "crypto/qiz-lc/crypto/fipsmodule/gcm/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/gcm/pmull_table.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/gcm/polyval.hpp"

namespace qiz::lc::gcm {

namespace {

using pmull::Power;
using pmull::Products;

uint64x2_t load_block(const std::uint8_t* in) { return pmull::block_words(vld1q_u8(in)); }

// Blocks from .. n - 1 of a group of n, block j times P_(n-j), summed.
__attribute__((target("+crypto"), always_inline)) inline Products later_products(const u128 Htable[kHtableEntries],
                                                                                 const std::uint8_t* in,
                                                                                 std::size_t from, std::size_t n) {
  Products sum;
  for (std::size_t j = from; j < n; ++j) {
    pmull::accumulate(sum, pmull::multiply(load_block(in + 16 * j), pmull::vector_power(Htable, n - j)));
  }
  return sum;
}

// (x ^ B1) P_n + B2 P_(n-1) + ... + Bn P1 under one reduction.
__attribute__((target("+crypto"))) uint64x2_t hash_group(uint64x2_t x, const u128 Htable[kHtableEntries],
                                                         const std::uint8_t* in, std::size_t n) {
  Products sum = later_products(Htable, in, 1, n);
  pmull::accumulate(sum, pmull::multiply(veorq_u64(x, load_block(in)), pmull::vector_power(Htable, n)));
  return pmull::reduce(sum);
}

Power power_of(uint64x2_t words) { return {words, vgetq_lane_u64(words, 0) ^ vgetq_lane_u64(words, 1)}; }

polyval::Words words_of(uint64x2_t x) { return {vgetq_lane_u64(x, 0), vgetq_lane_u64(x, 1)}; }

}  // namespace

__attribute__((target("+crypto"))) void gcm_init_pmull(u128 Htable[kHtableEntries], const std::uint64_t H[2]) {
  const polyval::Words t = polyval::twist(H);
  uint64x2_t p[pmull::kPowers + 1];
  p[1] = vcombine_u64(vcreate_u64(t.lo), vcreate_u64(t.hi));
  // Two independent products at a time.
  p[2] = pmull::dot(p[1], power_of(p[1]));
  p[3] = pmull::dot(p[2], power_of(p[1]));
  p[4] = pmull::dot(p[2], power_of(p[2]));
  p[5] = pmull::dot(p[3], power_of(p[2]));
  p[6] = pmull::dot(p[3], power_of(p[3]));
  p[7] = pmull::dot(p[5], power_of(p[2]));
  p[8] = pmull::dot(p[6], power_of(p[2]));
  polyval::Words powers[pmull::kPowers];
  for (std::size_t k = 0; k < pmull::kPowers; ++k) {
    powers[k] = words_of(p[k + 1]);
  }
  pmull::store_powers(Htable, powers);
}

__attribute__((target("+crypto"))) void gcm_gmult_pmull(std::uint8_t Xi[16], const u128 Htable[kHtableEntries]) {
  vst1q_u8(Xi, pmull::block_bytes(pmull::dot(load_block(Xi), pmull::vector_power(Htable, 1))));
}

// Whole blocks only, like the portable routine: a remainder is ignored.
__attribute__((target("+crypto"))) void gcm_ghash_pmull(std::uint8_t Xi[16], const u128 Htable[kHtableEntries],
                                                        const std::uint8_t* in, std::size_t len) {
  uint64x2_t x = load_block(Xi);
  std::size_t blocks = len / 16;
  if (blocks >= 4) {
    const Power p4 = pmull::vector_power(Htable, 4);
    Products sum = later_products(Htable, in, 1, 4);
    pmull::accumulate(sum, pmull::multiply(veorq_u64(x, load_block(in)), p4));
    for (blocks -= 4, in += 64; blocks >= 4; blocks -= 4, in += 64) {
      // This group's products that do not need the accumulator are formed
      // while the previous group is reduced.
      Products next = later_products(Htable, in, 1, 4);
      x = pmull::reduce(sum);
      pmull::accumulate(next, pmull::multiply(veorq_u64(x, load_block(in)), p4));
      sum = next;
    }
    x = pmull::reduce(sum);
    if (blocks != 0) {
      x = hash_group(x, Htable, in, blocks);
    }
  } else {
    for (; blocks >= 2; blocks -= 2, in += 32) {
      x = hash_group(x, Htable, in, 2);
    }
    if (blocks != 0) {
      x = hash_group(x, Htable, in, 1);
    }
  }
  vst1q_u8(Xi, pmull::block_bytes(x));
}

}  // namespace qiz::lc::gcm

#endif  // __aarch64__
