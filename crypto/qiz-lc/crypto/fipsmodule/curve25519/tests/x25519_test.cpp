// X25519 beyond the published vectors: what RFC 7748 says of public values
// (bit 255, non-canonical and small-order ones), clamping on a copy, and the
// public value as the ladder's multiple of 9, under every capability word.
#include <array>
#include <random>

#include <gtest/gtest.h>
#include <qiz-lc/curve25519.h>

#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/tests/curve_testing.hpp"
#include "crypto/testing/scoped_armcap.hpp"

namespace {

using kelvo::crypto::testing::ScopedArmcap;
using qiz::lc::curve25519_testing::capability_words;
using Key = qiz::lc::curve25519_testing::Bytes32;
using qiz::lc::curve25519_testing::bytes32;
using qiz::lc::curve25519_testing::random_bytes32;

// Drops the return value, so callers compare only the bytes; the tests that care about the 0 or 1
// result call X25519 directly.
Key shared(const Key& private_key, const Key& peer) {
  Key out;
  X25519(out.data(), private_key.data(), peer.data());
  return out;
}

// Little-endian encodings of u-coordinates of points of small order (on the
// curve or its twist), canonical or not, with and without bit 255.
struct SmallOrderCase {
  // The name appears only in the failure trace.
  const char* name;
  // 64 hex digits, lowest byte first: p = 2^255 - 19 has the low byte 256 - 19 = 237 = 0xed and
  // therefore starts with ed and ends with 7f.
  const char* u;
};
const SmallOrderCase kSmallOrder[] = {
    {"zero", "0000000000000000000000000000000000000000000000000000000000000000"},
    {"one", "0100000000000000000000000000000000000000000000000000000000000000"},
    {"p minus 1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"p plus 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"zero with bit 255", "0000000000000000000000000000000000000000000000000000000000000080"},
    {"one with bit 255", "0100000000000000000000000000000000000000000000000000000000000080"},
    {"p minus 1 with bit 255", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
};

TEST(QizLcX25519, SmallOrderPublicValuesGiveZeroAndAZeroResult) {
  std::mt19937_64 rng(1);
  // The generator is not restarted per capability word, so each word is tested with different
  // private keys.
  for (const std::uint32_t word : capability_words()) {
    ScopedArmcap armcap(word);
    for (const SmallOrderCase& c : kSmallOrder) {
      SCOPED_TRACE(c.name);
      Key out;
      // A nonzero fill, so the comparison with Key{} shows that X25519 wrote the zeros itself even
      // though it returned 0.
      out.fill(0xaa);
      // Clamping makes the scalar a multiple of 8, which takes a point whose order divides 8 to
      // the neutral element, whatever the private key. Its encoding is all zeros.
      EXPECT_EQ(X25519(out.data(), random_bytes32(rng).data(), bytes32(c.u).data()), 0);
      EXPECT_EQ(out, Key{});
    }
  }
}

TEST(QizLcX25519, Bit255IsIgnoredAndNonCanonicalValuesActAsResidues) {
  std::mt19937_64 rng(2);
  const Key eighteen = bytes32("1200000000000000000000000000000000000000000000000000000000000000");
  // 2^255 - 1 = p + 18, so it must act exactly like the canonical value 18 above.
  const Key two_to_255_minus_1 = bytes32("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  for (const std::uint32_t word : capability_words()) {
    ScopedArmcap armcap(word);
    for (int i = 0; i < 20; ++i) {
      const Key k = random_bytes32(rng);
      Key u = random_bytes32(rng);
      // Clears the bit first, so that u and u_high are certain to differ, and only in bit 255.
      u[31] &= 0x7f;
      Key u_high = u;
      u_high[31] |= 0x80;
      EXPECT_EQ(shared(k, u_high), shared(k, u));
      EXPECT_EQ(shared(k, two_to_255_minus_1), shared(k, eighteen));
    }
  }
}

// Bits 0 to 2, 254 and 255 are fixed by clamping; the caller's key is not touched.
TEST(QizLcX25519, KeysDifferingOnlyInClampedBitsAgreeAndStayUnchanged) {
  std::mt19937_64 rng(3);
  for (const std::uint32_t word : capability_words()) {
    ScopedArmcap armcap(word);
    for (int i = 0; i < 20; ++i) {
      const Key k = random_bytes32(rng), peer = random_bytes32(rng);
      Key other = k;
      // The mask is 1 to 7, never 0, so at least one of bits 0 to 2 flips and no other bit of the
      // byte does.
      other[0] ^= static_cast<std::uint8_t>(1 + rng() % 7);
      // 0x40 or 0x80 in the last byte, which is bit 254 or bit 255 of the key.
      other[31] ^= static_cast<std::uint8_t>(0x40 << (rng() % 2));
      // Taken before the calls, to show afterwards that clamping did not write through to the
      // caller's key.
      const Key other_copy = other;
      Key public_k, public_other;
      X25519_public_from_private(public_k.data(), k.data());
      X25519_public_from_private(public_other.data(), other.data());
      EXPECT_EQ(public_k, public_other);
      EXPECT_EQ(shared(k, peer), shared(other, peer));
      EXPECT_EQ(other, other_copy);
    }
  }
}

TEST(QizLcX25519, PublicValueIsTheLaddersMultipleOfNine) {
  std::mt19937_64 rng(4);
  // Sets the first byte to 9 and the rest to 0, the little-endian encoding of the base point's u =
  // 9.
  const Key nine{9};
  for (const std::uint32_t word : capability_words()) {
    ScopedArmcap armcap(word);
    for (int i = 0; i < 100; ++i) {
      const Key k = random_bytes32(rng);
      Key from_table, from_ladder;
      X25519_public_from_private(from_table.data(), k.data());
      // Both calls get the same unclamped k, so the results match only if both paths clamp it to
      // the same scalar.
      qiz::lc::curve25519::x25519_scalar_mult(from_ladder.data(), k.data(), nine.data());
      EXPECT_EQ(from_table, from_ladder);
    }
  }
}

}  // namespace
