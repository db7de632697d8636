// Four-lane SHAKE128 against four single SHAKE128 streams, on the portable
// permutation and on the four-way one where the machine has it.
#include <algorithm>
#include <iterator>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <qiz-lc/cpu.h>

#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"
#include "crypto/testing/random.hpp"
#include "crypto/testing/scoped_armcap.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::random_bytes;
using kelvo::crypto::testing::ScopedArmcap;
namespace cpucap = qiz::lc::cpucap;

// The single-lane reference that the four-lane output is compared with. It uses EXPECT because
// gtest's ASSERT macros cannot be used in a function that returns a value.
Bytes shake128(const Bytes& message, std::size_t out_len) {
  KECCAK1600_CTX ctx;
  Bytes out(out_len);
  EXPECT_EQ(SHAKE_Init(&ctx, SHAKE128_BLOCKSIZE), 1);
  EXPECT_EQ(SHAKE_Absorb(&ctx, message.data(), message.size()), 1);
  EXPECT_EQ(SHAKE_Final(out.data(), &ctx, out.size()), 1);
  return out;
}

// The portable word, and the one that takes the four-way permutation.
std::vector<std::uint32_t> permutation_words() {
  std::vector<std::uint32_t> words = {0};
  // The four-way word is tried only where the machine reports Advanced SIMD; forcing it elsewhere
  // could run instructions the CPU lacks.
  if ((OPENSSL_armcap & cpucap::kAdvancedSimd) != 0) {
    words.push_back(cpucap::kAdvancedSimd | cpucap::kNeoverseServerCore);
  }
  return words;
}

// Output squeezed in two calls (first, then the rest of `blocks`) continues
// the streams.
TEST(QizLcShakeX4, EqualsFourSingleStreams) {
  std::mt19937_64 rng(29);
  // The lengths sit around the 168-byte rate: 167 leaves one byte for padding, 168 fills a block
  // so the padding needs another, and 300 spans two blocks.
  for (const std::size_t len : {0u, 1u, 33u, 34u, 167u, 168u, 300u}) {
    Bytes in[4];
    for (auto& input : in) {
      input = random_bytes(rng, len);
    }
    for (std::size_t blocks = 1; blocks <= 8; ++blocks) {
      Bytes expected[4];
      for (int i = 0; i < 4; ++i) {
        expected[i] = shake128(in[i], blocks * SHAKE128_BLOCKSIZE);
      }
      // The reference is computed before the capability word is replaced, so both permutations are
      // held to the same streams.
      for (const std::uint32_t w : permutation_words()) {
        ScopedArmcap word(w);
        std::uint64_t ctx[4 * 25];
        // Starting from all ones shows that the init call clears the whole state, since a leftover
        // bit would change the output.
        std::fill(std::begin(ctx), std::end(ctx), ~std::uint64_t{0});
        ASSERT_EQ(SHAKE128_Init_x4(ctx), 1);
        ASSERT_EQ(SHAKE128_Absorb_once_x4(ctx, in[0].data(), in[1].data(), in[2].data(), in[3].data(), len), 1);
        Bytes out[4];
        for (auto& output : out) {
          output.resize(blocks * SHAKE128_BLOCKSIZE);
        }
        // One block gives first = 0, so a squeeze of no blocks must leave the streams where they
        // are. Five blocks split into 2 and 3, with the second call writing from byte 336.
        const std::size_t first = blocks / 2;
        ASSERT_EQ(SHAKE128_Squeezeblocks_x4(out[0].data(), out[1].data(), out[2].data(), out[3].data(), ctx, first), 1);
        const std::size_t at = first * SHAKE128_BLOCKSIZE;
        ASSERT_EQ(SHAKE128_Squeezeblocks_x4(out[0].data() + at, out[1].data() + at, out[2].data() + at,
                                            out[3].data() + at, ctx, blocks - first),
                  1);
        for (int i = 0; i < 4; ++i) {
          EXPECT_EQ(out[i], expected[i]) << "lane " << i << ", length " << len << ", blocks " << blocks
                                         << ", word " << std::hex << w;
        }
      }
    }
  }
}

}  // namespace
