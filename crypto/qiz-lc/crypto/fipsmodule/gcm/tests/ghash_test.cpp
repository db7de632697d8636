// Every reachable GHASH trio against the bit-by-bit multiplication of
// NIST SP 800-38D (Algorithm 1), and the portable carry-less multiply.
#include <array>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/gcm/tests/ghash_trios.hpp"
#include "crypto/testing/random.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::ghash_trios;
using kelvo::crypto::testing::GhashTrio;
using kelvo::crypto::testing::random_bytes;
using qiz::lc::gcm::kHtableEntries;
using qiz::lc::gcm::u128;
using Block = std::array<std::uint8_t, 16>;
// Slow reference versions of the field multiplication, the block hash and the 64-bit carry-less
// product are built here from shifts and XORs, and the real routines must match them. For a trio,
// the key block is turned into two words, init fills a table from them, and gmult and ghash then
// run on copies of one starting value. The table has to be filled by the same trio that reads it.
// Seeds are constant, so failures repeat.
__extension__ typedef unsigned __int128 Wide;

// X * Y in GCM's bit order: bit 0 is the top bit of byte 0.
Block reference_multiply(const Block& x, const Block& y) {
  Block z{};
  Block v = y;
  for (int i = 0; i < 128; ++i) {
    // Bit i sits in byte i / 8, counted from the top: i = 9 is byte 1 shifted right by 6.
    if ((x[i / 8] >> (7 - i % 8)) & 1) {
      for (int k = 0; k < 16; ++k) z[k] ^= v[k];
    }
    const bool low_bit = v[15] & 1;
    // Going down from byte 15 lets each byte take the low bit of a neighbour that is not yet
    // shifted. The bit that falls off the end was saved before this loop.
    for (int k = 15; k > 0; --k) v[k] = static_cast<std::uint8_t>((v[k] >> 1) | (v[k - 1] << 7));
    v[0] >>= 1;
    // The lost bit stands for x^128, which equals x^7 + x^2 + x + 1; in this bit order those are
    // bits 0, 1, 2 and 7 of byte 0, or 0xe1.
    if (low_bit) v[0] ^= 0xe1;
  }
  return z;
}

// xi is a copy, so callers keep their starting value. Fewer than 16 bytes return it unchanged.
Block reference_ghash(Block xi, const Block& h, const std::uint8_t* in, std::size_t len) {
  for (; len >= 16; len -= 16, in += 16) {
    for (int k = 0; k < 16; ++k) xi[k] ^= in[k];
    xi = reference_multiply(xi, h);
  }
  return xi;
}

// Wrapping the array in a struct lets init_trio return it by value.
struct KeyedTable {
  u128 table[kHtableEntries];
};

KeyedTable init_trio(const GhashTrio& trio, const Block& h) {
  KeyedTable keyed{};
  const std::uint64_t words[2] = {qiz::lc::load_be<std::uint64_t>(h.data()),
                                  qiz::lc::load_be<std::uint64_t>(h.data() + 8)};
  trio.init(keyed.table, words);
  return keyed;
}

Block random_block(std::mt19937_64& rng) {
  Block b;
  const Bytes bytes = random_bytes(rng, 16);
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return b;
}

TEST(QizLcGhash, TriosAgreeWithTheDefinitionOverEveryPath) {
  std::mt19937_64 rng(41);
  Block top_bit_key = random_block(rng);
  top_bit_key[0] |= 0x80;  // exercises the reduction in the twist
  Block low_key = random_block(rng);
  // With the top bit clear the twist has no carry to reduce, the opposite case to the first key.
  low_key[0] &= 0x7f;
  const Bytes input = random_bytes(rng, 4096);
  for (const Block& h : {top_bit_key, low_key}) {
    const Block xi0 = random_block(rng);
    for (const GhashTrio& trio : ghash_trios()) {
      SCOPED_TRACE(trio.name);
      const KeyedTable keyed = init_trio(trio, h);
      Block xi = xi0;
      trio.gmult(xi.data(), keyed.table);
      EXPECT_EQ(xi, reference_multiply(xi0, h));
      // In the PMULL trio 16 to 48 bytes take the short path, 64 is one group of four blocks, 80
      // to 112 leave one to three blocks over, and 128 is two full groups.
      for (std::size_t len : {16, 32, 48, 64, 80, 96, 112, 128, 4096}) {
        SCOPED_TRACE(len);
        xi = xi0;
        trio.ghash(xi.data(), keyed.table, input.data(), len);
        EXPECT_EQ(xi, reference_ghash(xi0, h, input.data(), len));
      }
    }
  }
}

TEST(QizLcGhash, TrailingBytesAreIgnoredAndShortInputIsNoOp) {
  std::mt19937_64 rng(42);
  const Block h = random_block(rng);
  const Block xi0 = random_block(rng);
  const Bytes input = random_bytes(rng, 64);
  for (const GhashTrio& trio : ghash_trios()) {
    SCOPED_TRACE(trio.name);
    const KeyedTable keyed = init_trio(trio, h);
    for (std::size_t len : {0, 1, 15, 17, 31, 33, 63}) {
      SCOPED_TRACE(len);
      Block xi = xi0;
      trio.ghash(xi.data(), keyed.table, input.data(), len);
      // The expected hash covers whole blocks only: 63 bytes count as 48, and 0, 1 and 15 as none.
      EXPECT_EQ(xi, reference_ghash(xi0, h, input.data(), len - len % 16));
    }
    Block zero{};
    trio.gmult(zero.data(), keyed.table);
    EXPECT_EQ(zero, Block{});
  }
}

Wide reference_clmul(std::uint64_t a, std::uint64_t b) {
  Wide product = 0;
  for (int i = 0; i < 64; ++i) {
    // b is widened before the shift, or its upper bits would be lost. For example, 3 times 3 is 3
    // ^ 6 = 5.
    if ((a >> i) & 1) product ^= static_cast<Wide>(b) << i;
  }
  return product;
}

TEST(QizLcGhash, PortableCarryLessMultiply) {
  struct Case {
    std::uint64_t a;
    std::uint64_t b;
  };
  std::mt19937_64 rng(43);
  std::vector<Case> cases = {
      {~0ull, ~0ull},            // the square: every other bit, 0x5555... twice
      {0xf, 0x8000000000000001},  // only the low nibble of a: added by masks
      {0x1111111111111111, ~0ull},
      {0x8888888888888888, 0x8888888888888888},
      {0, ~0ull},
  };
  for (int i = 0; i < 200; ++i) cases.push_back({rng(), rng()});
  for (const Case& c : cases) {
    std::uint64_t lo;
    std::uint64_t hi;
    qiz::lc::gcm::gcm_mul64_nohw(&lo, &hi, c.a, c.b);
    const Wide expected = reference_clmul(c.a, c.b);
    EXPECT_EQ(lo, static_cast<std::uint64_t>(expected)) << std::hex << c.a << " " << c.b;
    EXPECT_EQ(hi, static_cast<std::uint64_t>(expected >> 64)) << std::hex << c.a << " " << c.b;
  }
  std::uint64_t lo;
  std::uint64_t hi;
  // Checked against literals, independently of reference_clmul: in a square the cross terms cancel
  // in pairs and bit i lands at bit 2i.
  qiz::lc::gcm::gcm_mul64_nohw(&lo, &hi, ~0ull, ~0ull);
  EXPECT_EQ(lo, 0x5555555555555555u);
  EXPECT_EQ(hi, 0x5555555555555555u);
}

}  // namespace
