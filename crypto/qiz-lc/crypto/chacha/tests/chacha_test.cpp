// ChaCha20: the RFC 7539 vectors of the published vectors package through
// the entry point and every back end this processor can run, the length
// table in place and out of place, and the counter wrap.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qiz-lc/chacha.h>

#include "crypto/qiz-lc/crypto/chacha/internal.hpp"
#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/testing/random.hpp"
#include "crypto/testing/scoped_armcap.hpp"
#include "crypto/testing/vector_files.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::load_vectors;
using kelvo::crypto::testing::random_bytes;
using kelvo::crypto::testing::ScopedArmcap;
using kelvo::crypto::testing::VectorSchema;
namespace chacha = qiz::lc::chacha;

using Ctr32 = void (*)(std::uint8_t*, const std::uint8_t*, std::size_t, const std::uint32_t*, const std::uint32_t*);

struct Backend {
  const char* name;
  Ctr32 fn;
};

const std::vector<Backend>& backends() {
  static const std::vector<Backend> all = {
      {"nohw", chacha::ChaCha20_ctr32_nohw},
#if defined(__aarch64__)
      {"neon", chacha::ChaCha20_ctr32_neon},
#endif
  };
  return all;
}

// A back end called as the entry point would call it.
Bytes run(Ctr32 fn, const Bytes& key, const Bytes& nonce, std::uint32_t counter, const Bytes& in) {
  std::uint32_t key_words[8];
  for (int i = 0; i < 8; ++i) key_words[i] = qiz::lc::load_le<std::uint32_t>(key.data() + 4 * i);
  const std::uint32_t record[4] = {counter, qiz::lc::load_le<std::uint32_t>(nonce.data()),
                                   qiz::lc::load_le<std::uint32_t>(nonce.data() + 4),
                                   qiz::lc::load_le<std::uint32_t>(nonce.data() + 8)};
  Bytes out(in.size());
  fn(out.data(), in.data(), in.size(), key_words, record);
  return out;
}

Bytes chacha_20(const Bytes& key, const Bytes& nonce, std::uint32_t counter, const Bytes& in) {
  Bytes out(in.size());
  CRYPTO_chacha_20(out.data(), in.data(), in.size(), key.data(), nonce.data(), counter);
  return out;
}

TEST(QizLcChaCha, Rfc7539Vectors) {
  const auto records = load_vectors(
      "ciphers/ChaCha20/rfc7539.txt",
      VectorSchema{{"COUNT", "KEY", "NONCE", "INITIAL_BLOCK_COUNTER", "PLAINTEXT", "CIPHERTEXT"}, {}, {}, {}});
  ASSERT_TRUE(records.has_value()) << records.error();
  ASSERT_EQ(records->size(), 3u);
  for (const auto& record : *records) {
    SCOPED_TRACE("line " + std::to_string(record.line));
    const Bytes key = record.bytes("KEY");
    const Bytes nonce = record.bytes("NONCE");
    const auto counter = static_cast<std::uint32_t>(record.number("INITIAL_BLOCK_COUNTER"));
    const Bytes plaintext = record.bytes("PLAINTEXT");
    const Bytes ciphertext = record.bytes("CIPHERTEXT");
    EXPECT_EQ(chacha_20(key, nonce, counter, plaintext), ciphertext);
    EXPECT_EQ(chacha_20(key, nonce, counter, ciphertext), plaintext);
    for (const Backend& backend : backends()) {
      SCOPED_TRACE(backend.name);
      EXPECT_EQ(run(backend.fn, key, nonce, counter, plaintext), ciphertext);
    }
  }
}

// Every length is a prefix of one long stream, in place and out of place,
// and nothing past len is written.
TEST(QizLcChaCha, LengthsInPlaceAndOutOfPlace) {
  std::mt19937_64 rng(20);
  const Bytes key = random_bytes(rng, 32);
  const Bytes nonce = random_bytes(rng, 12);
  const Bytes input = random_bytes(rng, 1000);
  Bytes expected(input.size());
  {
    ScopedArmcap portable(0);
    expected = chacha_20(key, nonce, 7, input);
  }
  constexpr std::size_t kGuard = 64;
  for (std::size_t len : {1, 63, 64, 65, 191, 192, 255, 256, 257, 511, 512, 513, 703, 704, 767, 1000}) {
    SCOPED_TRACE(len);
    const Bytes want(expected.begin(), expected.begin() + len);
    for (const Backend& backend : backends()) {
      SCOPED_TRACE(backend.name);
      EXPECT_EQ(run(backend.fn, key, nonce, 7, Bytes(input.begin(), input.begin() + len)), want);
    }
    Bytes apart(len + kGuard, 0xee);
    CRYPTO_chacha_20(apart.data(), input.data(), len, key.data(), nonce.data(), 7);
    EXPECT_EQ(Bytes(apart.begin(), apart.begin() + len), want);
    EXPECT_EQ(Bytes(apart.begin() + len, apart.end()), Bytes(kGuard, 0xee));

    Bytes in_place(input.begin(), input.begin() + len);
    in_place.resize(len + kGuard, 0xee);
    CRYPTO_chacha_20(in_place.data(), in_place.data(), len, key.data(), nonce.data(), 7);
    EXPECT_EQ(Bytes(in_place.begin(), in_place.begin() + len), want);
    EXPECT_EQ(Bytes(in_place.begin() + len, in_place.end()), Bytes(kGuard, 0xee));
  }
}

TEST(QizLcChaCha, CounterWrapsToBlockZeroOfTheSameNonce) {
  std::mt19937_64 rng(32);
  const Bytes key = random_bytes(rng, 32);
  const Bytes nonce = random_bytes(rng, 12);
  const Bytes zeros(64, 0);
  const Bytes last = chacha_20(key, nonce, 0xffffffff, zeros);
  const Bytes first = chacha_20(key, nonce, 0, zeros);
  Bytes both = last;
  both.insert(both.end(), first.begin(), first.end());
  EXPECT_EQ(chacha_20(key, nonce, 0xffffffff, Bytes(128, 0)), both);
  EXPECT_NE(last, first);
}

}  // namespace
