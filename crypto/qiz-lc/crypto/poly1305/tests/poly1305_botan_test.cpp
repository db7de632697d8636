// Poly1305 against a big-integer model of RFC 8439's definition and against
// Botan's Poly1305, including accumulators crafted just below, at and above
// p = 2^130 - 5 for the final reduction.
#include <random>
#include <string>

#include <botan/bigint.h>
#include <botan/mac.h>
#include <gtest/gtest.h>
#include <qiz-lc/poly1305.h>

#include "crypto/qiz-lc/crypto/poly1305/internal.hpp"
#include "crypto/testing/hex.hpp"
#include "crypto/testing/random.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::random_bytes;
using qiz::lc::poly1305::core_of;

Botan::BigInt from_le(const std::uint8_t* bytes, std::size_t len) {
  Bytes be(bytes, bytes + len);
  std::reverse(be.begin(), be.end());
  return Botan::BigInt(be.data(), be.size());
}

Bytes to_le16(const Botan::BigInt& value) {
  const Botan::BigInt low = value % (Botan::BigInt(1) << 128);
  Bytes out(16);
  for (std::size_t i = 0; i < 16; ++i) {
    out[i] = low.byte_at(i);
  }
  return out;
}

const Botan::BigInt& prime() {
  static const Botan::BigInt p = (Botan::BigInt(1) << 130) - 5;
  return p;
}

// (h mod p + s) mod 2^128.
Bytes finish_model(const Botan::BigInt& h, const Bytes& key) {
  return to_le16(h % prime() + from_le(key.data() + 16, 16));
}

// RFC 8439 section 2.5.1 written with big integers.
Bytes tag_model(const Bytes& key, const Bytes& msg) {
  Bytes clamped(key.begin(), key.begin() + 16);
  for (std::size_t i : {3, 7, 11, 15}) clamped[i] &= 0x0f;
  for (std::size_t i : {4, 8, 12}) clamped[i] &= 0xfc;
  const Botan::BigInt r = from_le(clamped.data(), 16);
  Botan::BigInt acc;
  for (std::size_t at = 0; at < msg.size(); at += 16) {
    const std::size_t n = std::min<std::size_t>(16, msg.size() - at);
    acc = ((acc + from_le(msg.data() + at, n) + (Botan::BigInt(1) << (8 * n))) * r) % prime();
  }
  return finish_model(acc, key);
}

Bytes tag_of(const Bytes& key, const Bytes& msg) {
  poly1305_state state;
  CRYPTO_poly1305_init(&state, key.data());
  CRYPTO_poly1305_update(&state, msg.data(), msg.size());
  Bytes mac(16);
  CRYPTO_poly1305_finish(&state, mac.data());
  return mac;
}

TEST(QizLcPoly1305Botan, ModelAndBotanAgreeOverLengths) {
  std::mt19937_64 rng(8439);
  for (std::size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 255, 1000}) {
    SCOPED_TRACE(len);
    const Bytes key = random_bytes(rng, 32);
    const Bytes msg = random_bytes(rng, len);
    const Bytes tag = tag_of(key, msg);
    EXPECT_EQ(tag, tag_model(key, msg));
    auto peer = Botan::MessageAuthenticationCode::create_or_throw("Poly1305");
    peer->set_key(key.data(), key.size());
    peer->update(msg.data(), msg.size());
    const auto peer_tag = peer->final();
    EXPECT_EQ(tag, Bytes(peer_tag.begin(), peer_tag.end()));
  }
}

// Accumulator limbs set straight into the state before finish, against
// (h mod p + s) mod 2^128. Limb 0 may exceed 26 bits between blocks.
TEST(QizLcPoly1305Botan, CraftedLimbsFinishModP) {
  constexpr std::uint32_t M = 0x3ffffff;
  struct Case {
    std::uint32_t h[5];
  };
  const Case cases[] = {
      {{M - 4, M, M, M, M}},              // p itself: reduces to 0
      {{M - 5, M, M, M, M}},              // p - 1: passes unchanged
      {{M, M, M, M, M}},                  // 2^130 - 1
      {{3 * (M + 1) - 3, M, M, M, M}},    // the fold carries h0 past 26 bits
      {{2 * (M + 1) + 7, M, M, M, M}},
      {{0, 0, 0, 0, 0}},
      {{M + 10, 0, 0, 0, 1u << 25}},
  };
  std::mt19937_64 rng(5);
  for (const Case& c : cases) {
    const Bytes key = random_bytes(rng, 32);
    poly1305_state state;
    CRYPTO_poly1305_init(&state, key.data());
    std::copy(std::begin(c.h), std::end(c.h), core_of(&state)->h);
    Botan::BigInt h;
    for (int i = 4; i >= 0; --i) {
      h = (h << 26) + c.h[i];
    }
    SCOPED_TRACE(h.to_hex_string());
    Bytes mac(16);
    CRYPTO_poly1305_finish(&state, mac.data());
    EXPECT_EQ(mac, finish_model(h, key));
  }
}

}  // namespace
