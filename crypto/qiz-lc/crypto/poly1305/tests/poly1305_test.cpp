// Poly1305: the RFC 7539 vectors of the published vectors package, and
// splits, padding and state alignment against a one-shot tag.
#include <algorithm>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qiz-lc/poly1305.h>

#include "crypto/testing/hex.hpp"
#include "crypto/testing/random.hpp"
#include "crypto/testing/vector_files.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::hex;
using kelvo::crypto::testing::load_vectors;
using kelvo::crypto::testing::random_bytes;
using kelvo::crypto::testing::VectorSchema;

// The tag of msg fed in pieces of the given sizes (the rest in one update),
// with the state buffer starting offset bytes into an aligned block.
Bytes tag_of(const Bytes& key, const Bytes& msg, std::span<const std::size_t> pieces = {},
             std::size_t offset = 0) {
  alignas(64) std::uint8_t storage[sizeof(poly1305_state) + 64];
  auto* state = reinterpret_cast<poly1305_state*>(storage + offset);
  CRYPTO_poly1305_init(state, key.data());
  std::size_t at = 0;
  for (std::size_t piece : pieces) {
    CRYPTO_poly1305_update(state, msg.data() + at, piece);
    at += piece;
  }
  CRYPTO_poly1305_update(state, msg.data() + at, msg.size() - at);
  Bytes mac(16);
  CRYPTO_poly1305_finish(state, mac.data());
  return mac;
}

TEST(QizLcPoly1305, Rfc7539Vectors) {
  const auto records = load_vectors("poly1305/rfc7539.txt", VectorSchema{{"COUNT", "KEY", "MSG", "TAG"}, {}, {}, {}});
  ASSERT_TRUE(records.has_value()) << records.error();
  ASSERT_EQ(records->size(), 11u);
  for (const auto& record : *records) {
    SCOPED_TRACE("line " + std::to_string(record.line));
    const Bytes msg = record.bytes("MSG");
    EXPECT_EQ(tag_of(record.bytes("KEY"), msg), record.bytes("TAG"));
    const std::vector<std::size_t> ones(msg.size(), 1);
    EXPECT_EQ(tag_of(record.bytes("KEY"), msg, ones), record.bytes("TAG"));
  }
}

TEST(QizLcPoly1305, SplitsAndAlignmentsGiveTheOneShotTag) {
  std::mt19937_64 rng(1305);
  const Bytes key = random_bytes(rng, 32);
  const Bytes msg = random_bytes(rng, 100);
  const Bytes expected = tag_of(key, msg);
  const std::vector<std::vector<std::size_t>> splits = {
      {15, 17}, {0, 0, 16}, {1, 15, 16, 1}, {17, 0, 33}, {31}, {5, 5, 5, 5, 5}, {64, 32},
  };
  for (const auto& split : splits) {
    EXPECT_EQ(tag_of(key, msg, split), expected);
  }
  for (std::size_t offset = 0; offset < 64; ++offset) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(tag_of(key, msg, {}, offset), expected);
  }
}

// RFC 8439 section 2.5.2: two whole blocks and a padded two-byte one.
TEST(QizLcPoly1305, Rfc8439Example) {
  const Bytes key = hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
  const std::string text = "Cryptographic Forum Research Group";
  EXPECT_EQ(tag_of(key, Bytes(text.begin(), text.end())), hex("a8061dc1305136c6c22b8baf0c0127a9"));
}

TEST(QizLcPoly1305, EmptyMessageAndZeroRGiveS) {
  std::mt19937_64 rng(7);
  Bytes key = random_bytes(rng, 32);
  const Bytes s(key.begin() + 16, key.end());
  EXPECT_EQ(tag_of(key, {}), s);
  const std::size_t zeros[] = {0, 0};
  EXPECT_EQ(tag_of(key, {}, zeros), s);
  std::fill(key.begin(), key.begin() + 16, 0);
  EXPECT_EQ(tag_of(key, random_bytes(rng, 77)), s);
}

}  // namespace
