// The Keccak-f[1600] back ends against each other and the published
// permutation of the zero state, and the sponge layer's choice among them.
#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <qiz-lc/cpu.h>

#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/keccak_rounds.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"
#include "crypto/testing/random.hpp"
#include "crypto/testing/scoped_armcap.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::random_bytes;
using kelvo::crypto::testing::ScopedArmcap;
namespace sha = qiz::lc::sha;
namespace cpucap = qiz::lc::cpucap;

using State = std::array<std::uint64_t, 25>;
using FourStates = std::array<std::uint64_t, 100>;

// Keccak-f[1600] of the all-zero state (the Keccak team's intermediate
// values).
constexpr State kPermutedZero = {
    0xf1258f7940e1dde7, 0x84d5ccf933c0478a, 0xd598261ea65aa9ee, 0xbd1547306f80494d, 0x8b284e056253d057,
    0xff97a42d7f8e6fd4, 0x90fee5a0a44647c4, 0x8c5bda0cd6192e76, 0xad30a6f71b19059c, 0x30935ab7d08ffc64,
    0xeb5aa93f2317d635, 0xa9a6e6260d712103, 0x81a57c16dbcf555f, 0x43b831cd0347c826, 0x01f22f1a11a5569f,
    0x05e5635a21d9ae61, 0x64befef28cc970f2, 0x613670957bc46611, 0xb87c5a554fd00ecb, 0x8c3ee88a1ccf32c8,
    0x940c7922ae3a2614, 0x1841f924a2c509e4, 0x16f53526e70465c2, 0x75f644e97f30a13b, 0xeaf1ff7b5ceca249,
};

// The four-way routine needs Advanced SIMD, which this run's word may have
// cleared.
bool four_way_available() {
#if defined(__aarch64__)
  // Reads the word at each call, so the answer follows a ScopedArmcap that is in force.
  return (OPENSSL_armcap & cpucap::kAdvancedSimd) != 0;
#else
  return false;
#endif
}

// Permutes all four states in place. Elsewhere than on AArch64 it leaves them untouched, so
// callers must ask four_way_available() first or they would compare unpermuted input.
void four_way(FourStates& states) {
#if defined(__aarch64__)
  sha::keccak_f1600_x4_hybrid(states.data(), sha::keccak::kRoundConstants);
#else
  (void)states;
#endif
}

State random_state(std::mt19937_64& rng) {
  State state;
  for (auto& lane : state) {
    lane = rng();
  }
  return state;
}

// The plain and tuned routines run on every platform; the four-way one is added when it is
// available.
TEST(QizLcKeccak, EveryBackEndPermutesTheZeroState) {
  State plain{};
  sha::keccak_f1600_plain(plain.data());
  EXPECT_EQ(plain, kPermutedZero);
  State tuned{};
  sha::keccak_f1600_tuned(tuned.data(), sha::keccak::kRoundConstants);
  EXPECT_EQ(tuned, kPermutedZero);
  if (four_way_available()) {
    FourStates states{};
    four_way(states);
    for (int i = 0; i < 4; ++i) {
      // The states lie one after another, not interleaved: state i fills the 25 words from 25 * i,
      // so state 2 starts at word 50.
      EXPECT_EQ(0, std::memcmp(states.data() + 25 * i, kPermutedZero.data(), sizeof(State))) << "state " << i;
    }
  }
}

// The zero state alone could hide a mistake in how lanes are read, since all its lanes are equal;
// random lanes expose it. The plain routine serves as the reference for the other two.
TEST(QizLcKeccak, BackEndsAgreeOnRandomStates) {
  std::mt19937_64 rng(0xacce55);
  for (int trial = 0; trial < 50; ++trial) {
    FourStates states;
    FourStates expected;
    for (int i = 0; i < 4; ++i) {
      const State state = random_state(rng);
      State plain = state;
      sha::keccak_f1600_plain(plain.data());
      State tuned = state;
      sha::keccak_f1600_tuned(tuned.data(), sha::keccak::kRoundConstants);
      // Stops at the first mismatch, so later trials do not bury the one that failed.
      ASSERT_EQ(tuned, plain);
      // Collects the untouched input, not a permuted copy, because the four-way routine runs on it
      // after the loop.
      std::copy(state.begin(), state.end(), states.begin() + 25 * i);
      std::copy(plain.begin(), plain.end(), expected.begin() + 25 * i);
    }
    if (four_way_available()) {
      four_way(states);
      ASSERT_EQ(states, expected);
    }
  }
}

// Compares the results only with each other, so it shows whether the four positions are treated
// alike; correct values are the concern of the tests above.
TEST(QizLcKeccak, FourEqualStatesGiveFourEqualResults) {
  if (!four_way_available()) {
    GTEST_SKIP() << "the four-way routine needs Advanced SIMD";
  }
  std::mt19937_64 rng(7);
  const State state = random_state(rng);
  FourStates states;
  for (int i = 0; i < 4; ++i) {
    std::copy(state.begin(), state.end(), states.begin() + 25 * i);
  }
  four_way(states);
  // State 0 is the reference, so the loop starts at 1.
  for (int i = 1; i < 4; ++i) {
    EXPECT_TRUE(std::equal(states.begin(), states.begin() + 25, states.begin() + 25 * i));
  }
}

// Capability words that steer the dispatchers: none, the Neoverse N1 (tuned
// single, four-way hybrid), V1, V2 and V3 (tuned single, four singles).
std::vector<std::uint32_t> steering_words() {
  std::vector<std::uint32_t> words = {0};
#if defined(__aarch64__)
  // Those cores all have Advanced SIMD; a run without it stays portable.
  const bool steer = four_way_available();
#else
  const bool steer = true;
#endif
  if (steer) {
    // Carries over the run's own Advanced SIMD bit instead of forcing it on, so a steered word
    // never claims the feature where the run lacks it.
    const std::uint32_t simd = OPENSSL_armcap & cpucap::kAdvancedSimd;
    for (const std::uint32_t core :
         {cpucap::kNeoverseServerCore, cpucap::kNeoverseServerCore | cpucap::kNeoverseV1,
          cpucap::kNeoverseServerCore | cpucap::kNeoverseV2, cpucap::kNeoverseServerCore | cpucap::kNeoverseV3}) {
      words.push_back(simd | core);
    }
  }
  return words;
}

// Changing the word changes only the routine, never the sponge's output.
TEST(QizLcKeccak, TheCapabilityWordNeverChangesTheSpongeOutput) {
  std::mt19937_64 rng(11);
  // At SHAKE256's rate of 136 bytes, 500 bytes are three whole blocks and 92 more, and the 300
  // bytes of output need three blocks, so both phases permute repeatedly.
  const Bytes message = random_bytes(rng, 500);
  Bytes expected(300);
  {
    // Word 0 offers no capabilities, so this output is the reference for the steered words. The
    // inner scope ends the override before the loop sets its own.
    ScopedArmcap word(0);
    SHAKE256(message.data(), message.size(), expected.data(), expected.size());
  }
  for (const std::uint32_t w : steering_words()) {
    ScopedArmcap word(w);
    Bytes out(expected.size());
    SHAKE256(message.data(), message.size(), out.data(), out.size());
    EXPECT_EQ(out, expected) << std::hex << w;
  }
}

// Four sponges side by side give, lane by lane, what one sponge gives.
TEST(QizLcKeccak, FourWaySpongeEqualsSingleSponges) {
  std::mt19937_64 rng(13);
  // The lengths surround the 168-byte rate: nothing, a short message, one byte less than a block
  // (the padding shares its last byte), exactly one block (the padding needs another), and two
  // blocks plus 164 bytes.
  for (const std::size_t len : {0u, 33u, 167u, 168u, 500u}) {
    Bytes in[4];
    for (auto& input : in) {
      input = random_bytes(rng, len);
    }
    for (const std::uint32_t w : steering_words()) {
      ScopedArmcap word(w);
      // Absorbing starts from all-zero states, so they are cleared anew for each word.
      std::uint64_t states[100] = {};
      Keccak1600_Absorb_once_x4(states, in[0].data(), in[1].data(), in[2].data(), in[3].data(), len, SHAKE128_BLOCKSIZE,
                                SHAKE_PAD_CHAR);
      Bytes out[4];
      for (auto& output : out) {
        // Three blocks are 504 bytes per lane, which takes the squeeze past its first block.
        output.resize(3 * SHAKE128_BLOCKSIZE);
      }
      Keccak1600_Squeezeblocks_x4(states, out[0].data(), out[1].data(), out[2].data(), out[3].data(), 3,
                                  SHAKE128_BLOCKSIZE);
      // The single sponges run under the same word as the four-way call, so each steered choice is
      // tested for both.
      for (int i = 0; i < 4; ++i) {
        KECCAK1600_CTX ctx;
        Bytes expected(out[i].size());
        ASSERT_EQ(SHAKE_Init(&ctx, SHAKE128_BLOCKSIZE), 1);
        ASSERT_EQ(SHAKE_Absorb(&ctx, in[i].data(), len), 1);
        ASSERT_EQ(SHAKE_Final(expected.data(), &ctx, expected.size()), 1);
        // The lane, length and word in the message identify the routine that differed.
        EXPECT_EQ(out[i], expected) << "lane " << i << ", length " << len << ", word " << std::hex << w;
      }
    }
  }
}

}  // namespace
