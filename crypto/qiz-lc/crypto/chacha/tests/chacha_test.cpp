// ChaCha20: the RFC 7539 vectors of the published vectors package through
// the entry point and every back end this processor can run, every length
// up to 1024 in place and out of place, the switch points between the batch
// widths, the counter wrap, and the stack the vector back end leaves.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qiz-lc/chacha.h>

#include "crypto/qiz-lc/crypto/chacha/internal.hpp"
#include "crypto/qiz-lc/crypto/chacha/tests/dead_stack.hpp"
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
  std::size_t min_len;
};

const std::vector<Backend>& backends() {
  static const std::vector<Backend> all = {
      {"nohw", chacha::ChaCha20_ctr32_nohw, 1},
#if defined(__aarch64__)
      {"neon", chacha::ChaCha20_ctr32_neon, 1},
      {"neon_8x", chacha::ChaCha20_ctr32_neon_8x, 512},
#endif
  };
  return all;
}

// Bytes after the output that no call may write.
constexpr std::size_t kGuard = 64;

// A back end called as the entry point would call it; nothing past the
// output is written.
Bytes run(Ctr32 fn, const Bytes& key, const Bytes& nonce, std::uint32_t counter, const Bytes& in) {
  std::uint32_t key_words[8];
  for (int i = 0; i < 8; ++i) key_words[i] = qiz::lc::load_le<std::uint32_t>(key.data() + 4 * i);
  const std::uint32_t record[4] = {counter, qiz::lc::load_le<std::uint32_t>(nonce.data()),
                                   qiz::lc::load_le<std::uint32_t>(nonce.data() + 4),
                                   qiz::lc::load_le<std::uint32_t>(nonce.data() + 8)};
  Bytes out(in.size() + kGuard, 0xee);
  fn(out.data(), in.data(), in.size(), key_words, record);
  EXPECT_EQ(Bytes(out.begin() + in.size(), out.end()), Bytes(kGuard, 0xee));
  out.resize(in.size());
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
      if (plaintext.size() < backend.min_len) continue;
      SCOPED_TRACE(backend.name);
      EXPECT_EQ(run(backend.fn, key, nonce, counter, plaintext), ciphertext);
    }
  }
}

// Every length up to 1024 is a prefix of one long stream, through every back
// end that takes it and through the entry point (with the capability word
// of the round), in place and out of place, and nothing past len is written.
// Lengths cross the switch points: 192 (four blocks), 512 (eight), and the
// remainders after the eight-block loop (512 + 191 ends in the one-block
// loop, 512 + 192 in the four-block one).
TEST(QizLcChaCha, EveryLengthInPlaceAndOutOfPlace) {
  std::mt19937_64 rng(20);
  const Bytes key = random_bytes(rng, 32);
  const Bytes nonce = random_bytes(rng, 12);
  const Bytes input = random_bytes(rng, 1024);
  Bytes expected(input.size());
  {
    ScopedArmcap portable(0);
    expected = chacha_20(key, nonce, 7, input);
  }
  for (std::size_t len = 1; len <= input.size(); ++len) {
    SCOPED_TRACE(len);
    const Bytes want(expected.begin(), expected.begin() + len);
    const Bytes in(input.begin(), input.begin() + len);
    for (const Backend& backend : backends()) {
      if (len < backend.min_len) continue;
      SCOPED_TRACE(backend.name);
      ASSERT_EQ(run(backend.fn, key, nonce, 7, in), want);
    }
    Bytes apart(len + kGuard, 0xee);
    CRYPTO_chacha_20(apart.data(), input.data(), len, key.data(), nonce.data(), 7);
    ASSERT_EQ(Bytes(apart.begin(), apart.begin() + len), want);
    ASSERT_EQ(Bytes(apart.begin() + len, apart.end()), Bytes(kGuard, 0xee));

    Bytes in_place = in;
    in_place.resize(len + kGuard, 0xee);
    CRYPTO_chacha_20(in_place.data(), in_place.data(), len, key.data(), nonce.data(), 7);
    ASSERT_EQ(Bytes(in_place.begin(), in_place.begin() + len), want);
    ASSERT_EQ(Bytes(in_place.begin() + len, in_place.end()), Bytes(kGuard, 0xee));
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

#if defined(__aarch64__)
using kelvo::crypto::testing::DeadStack;
using kelvo::crypto::testing::scrub_stack_below;

// The vector back end leaves no word of the key or of the keystream in the
// stack below its caller, whichever loops a length takes: the four-block
// one with a partial block, the eight-block one followed by the four-block
// or the one-block loop.
TEST(QizLcChaCha, NeonLeavesNoKeyOrKeystreamOnTheStack) {
  std::mt19937_64 rng(222);
  for (std::size_t len : {300, 1000, 700}) {
    SCOPED_TRACE(len);
    const Bytes key = random_bytes(rng, 32);
    std::uint32_t key_words[8];
    for (int i = 0; i < 8; ++i) key_words[i] = qiz::lc::load_le<std::uint32_t>(key.data() + 4 * i);
    const std::uint32_t record[4] = {1, 2, 3, 4};
    const Bytes zeros(len, 0);
    Bytes keystream(len);
    DeadStack stack;
    scrub_stack_below();
    chacha::ChaCha20_ctr32_neon(keystream.data(), zeros.data(), len, key_words, record);
    stack.capture();
    EXPECT_EQ(stack.count_of(key), 0u);
    EXPECT_EQ(stack.count_of(keystream), 0u);
  }
}
#endif

}  // namespace
