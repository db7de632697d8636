// Edwards25519 base-point multiplication and encoding: the edge scalars
// (0, L, 1, L - 1), scalars that take the negative branch of the reduction,
// clamped hash halves against their reduction modulo L, and the public keys
// of RFC 8032 section 7.1 (seeds and keys typed in below), under every
// capability word.
#include <algorithm>
#include <array>
#include <random>

#include <gtest/gtest.h>
#include <qiz-lc/bn.h>
#include <qiz-lc/sha.h>

#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/tests/curve_testing.hpp"
#include "crypto/testing/scoped_armcap.hpp"

namespace {

using kelvo::crypto::testing::ScopedArmcap;
using qiz::lc::curve25519_testing::bytes32;
using qiz::lc::curve25519_testing::Bytes32;
using qiz::lc::curve25519_testing::capability_words;
using qiz::lc::curve25519_testing::random_bytes32;

// L, little-endian.
constexpr Bytes32 kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

Bytes32 encoded_multiple(const Bytes32& scalar) {
  qiz::lc::curve25519::ed25519_affine_point point;
  QIZ_LC_CURVE25519_TWIN(qiz::lc::curve25519::ed25519_base_mult)(&point, scalar.data());
  Bytes32 out;
  qiz::lc::curve25519::ed25519_point_encode(out.data(), point);
  return out;
}

// n mod L through the library's big numbers (big-endian there).
Bytes32 reduce(const Bytes32& n) {
  Bytes32 big_n = n, big_l = kOrder;
  std::reverse(big_n.begin(), big_n.end());
  std::reverse(big_l.begin(), big_l.end());
  BIGNUM* value = BN_bin2bn(big_n.data(), big_n.size(), nullptr);
  BIGNUM* order = BN_bin2bn(big_l.data(), big_l.size(), nullptr);
  BN_CTX* ctx = BN_CTX_new();
  Bytes32 out{};
  EXPECT_EQ(BN_nnmod(value, value, order, ctx), 1);
  EXPECT_EQ(BN_bn2bin_padded(out.data(), out.size(), value), 1);
  std::reverse(out.begin(), out.end());
  BN_CTX_free(ctx);
  BN_free(order);
  BN_free(value);
  return out;
}

Bytes32 order_minus(std::uint8_t k) {
  Bytes32 out = kOrder;
  out[0] = static_cast<std::uint8_t>(out[0] - k);
  return out;
}

constexpr char kNeutralEncoding[] = "0100000000000000000000000000000000000000000000000000000000000000";
constexpr char kBaseEncoding[] = "5866666666666666666666666666666666666666666666666666666666666666";
constexpr char kMinusBaseEncoding[] = "58666666666666666666666666666666666666666666666666666666666666e6";

TEST(QizLcEd25519BaseMult, EdgeScalars) {
  struct Case {
    const char* name;
    Bytes32 scalar;
    const char* encoding;
  };
  const Case cases[] = {
      {"0", Bytes32{}, kNeutralEncoding},
      {"L", kOrder, kNeutralEncoding},
      {"1", Bytes32{1}, kBaseEncoding},
      {"L - 1", order_minus(1), kMinusBaseEncoding},
  };
  for (const std::uint32_t word : capability_words()) {
    ScopedArmcap armcap(word);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(encoded_multiple(c.scalar), bytes32(c.encoding));
    }
  }
}

// h 2^252 for h = 1 to 15, 2^255 and 2^256 - 1 all make n - h L negative.
TEST(QizLcEd25519BaseMult, NegativeBranchOfTheReductionGivesTheReducedMultiple) {
  std::vector<Bytes32> scalars;
  for (std::uint8_t h = 1; h <= 15; ++h) {
    Bytes32 n{};
    n[31] = static_cast<std::uint8_t>(h << 4);
    scalars.push_back(n);
  }
  Bytes32 top{};
  top[31] = 0x80;
  scalars.push_back(top);
  Bytes32 all_ones;
  all_ones.fill(0xff);
  scalars.push_back(all_ones);
  for (const std::uint32_t word : capability_words()) {
    ScopedArmcap armcap(word);
    for (const Bytes32& n : scalars) {
      SCOPED_TRACE(kelvo::crypto::testing::encode_hex(n));
      EXPECT_EQ(encoded_multiple(n), encoded_multiple(reduce(n)));
    }
  }
}

TEST(QizLcEd25519BaseMult, ClampedHashHalfAndItsReductionGiveOnePoint) {
  std::mt19937_64 rng(8032);
  for (const std::uint32_t word : capability_words()) {
    ScopedArmcap armcap(word);
    for (int i = 0; i < 50; ++i) {
      Bytes32 n = random_bytes32(rng);
      n[0] &= 0xf8;
      n[31] = static_cast<std::uint8_t>((n[31] & 0x7f) | 0x40);
      EXPECT_EQ(encoded_multiple(n), encoded_multiple(reduce(n)));
    }
  }
}

// RFC 8032 section 7.1: tests 1, 2, 3, 1024 and SHA(abc), seed and public key.
TEST(QizLcEd25519BaseMult, PublicKeysOfRfc8032Seeds) {
  const std::pair<const char*, const char*> cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
      {"f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e"},
      {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf"},
  };
  for (const std::uint32_t word : capability_words()) {
    ScopedArmcap armcap(word);
    for (const auto& [seed, public_key] : cases) {
      SCOPED_TRACE(seed);
      const Bytes32 seed_bytes = bytes32(seed);
      std::uint8_t hash[SHA512_DIGEST_LENGTH];
      SHA512(seed_bytes.data(), seed_bytes.size(), hash);
      hash[0] &= 0xf8;
      hash[31] = static_cast<std::uint8_t>((hash[31] & 0x7f) | 0x40);
      Bytes32 out;
      qiz::lc::curve25519::ed25519_public_key_from_hashed_seed(out.data(), hash);
      EXPECT_EQ(out, bytes32(public_key));
    }
  }
}

}  // namespace
