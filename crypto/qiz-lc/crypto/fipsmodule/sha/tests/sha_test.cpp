// SHA-1 and the SHA-2 family through their own functions: one-shots, the
// variant checks of the finals, chaining-value export and import, bit
// counting and the per-call choice of back end.
#include <cstring>
#include <string_view>

#include <gtest/gtest.h>
#include <qiz-lc/cpu.h>
#include <qiz-lc/sha.h>

#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"
#include "crypto/testing/hex.hpp"
#include "crypto/testing/scoped_armcap.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::encode_hex;
using kelvo::crypto::testing::hex;
using kelvo::crypto::testing::ScopedArmcap;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Deterministic test data. The factor 7 is odd, so the bytes run through all 256 values before
// repeating, and neighbouring 64-byte or 128-byte blocks differ; a block skipped or taken twice
// would change the digest. The cast wraps: index 37 gives 260, stored as 4.
Bytes pattern(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  return out;
}

TEST(QizLcSha256, OneShotGivesTheStandardValues) {
  std::uint8_t out[SHA256_DIGEST_LENGTH];
  EXPECT_EQ(SHA256(nullptr, 0, out), out);
  EXPECT_EQ(encode_hex(out), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const Bytes abc = bytes_of("abc");
  SHA256(abc.data(), abc.size(), out);
  EXPECT_EQ(encode_hex(out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// SHA-224 and SHA-256 share one context type, so the finals tell them apart by the digest length
// recorded at init and return 0 on a mismatch.
TEST(QizLcSha256, FinalRefusesAStateOfTheOtherLength) {
  std::uint8_t out[SHA256_DIGEST_LENGTH];
  SHA256_CTX sha;
  SHA256_Init(&sha);
  EXPECT_EQ(SHA224_Final(out, &sha), 0);
  SHA224_Init(&sha);
  EXPECT_EQ(SHA256_Final(out, &sha), 0);
  // The refused final just before must have left the state alone, because this one still gives the
  // digest of the empty message.
  EXPECT_EQ(SHA224_Final(out, &sha), 1);
  EXPECT_EQ(encode_hex({out, SHA224_DIGEST_LENGTH}), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
}

TEST(QizLcSha1, GetStateWorksOnBlockBoundariesOnly) {
  const Bytes message = pattern(65);
  SHA_CTX sha;
  SHA1_Init(&sha);
  SHA1_Update(&sha, message.data(), 64);
  std::uint8_t h[SHA_DIGEST_LENGTH];
  std::uint64_t n = 0;
  ASSERT_EQ(SHA1_get_state(&sha, h, &n), 1);
  // The count is in bits: 64 bytes are 512.
  EXPECT_EQ(n, 512u);
  for (int i = 0; i < 5; ++i) {
    // The exported words are big-endian, so the first byte of each group of four is the top byte
    // of the word and the fourth is the lowest.
    EXPECT_EQ(h[4 * i], sha.h[i] >> 24);
    EXPECT_EQ(h[4 * i + 3], sha.h[i] & 0xff);
  }
  SHA1_Update(&sha, message.data() + 64, 1);
  // One byte is now pending in the buffer, and a chaining value alone cannot represent it.
  EXPECT_EQ(SHA1_get_state(&sha, h, &n), 0);
}

// Export after whole blocks, import into a fresh state, finish the message:
// the digest is that of the whole message. Counts off a block boundary are
// refused.
template <typename Ctx>
struct StateFunctions {
  const char* name;
  int (*init)(Ctx*);
  int (*update)(Ctx*, const void*, size_t);
  int (*final)(uint8_t*, Ctx*);
  int (*get_state)(Ctx*, uint8_t*, uint64_t*);
  int (*init_from_state)(Ctx*, const uint8_t*, uint64_t);
  std::size_t block_size;
  // Digest length, which for the truncated variants is shorter than the chaining value that
  // get_state exports.
  std::size_t md_size;
};

template <typename Ctx>
void expect_state_round_trip(const StateFunctions<Ctx>& f) {
  SCOPED_TRACE(f.name);
  // Two and a half blocks: 160 bytes for 64-byte blocks, 320 for 128-byte ones. The half block
  // remains to be hashed after the import.
  const Bytes message = pattern(5 * f.block_size / 2);
  Ctx whole;
  f.init(&whole);
  f.update(&whole, message.data(), message.size());
  Bytes expected(f.md_size);
  f.final(expected.data(), &whole);

  Ctx first;
  f.init(&first);
  f.update(&first, message.data(), 2 * f.block_size);
  // Large enough for the longest chaining value, the eight 64-bit words of the SHA-512 family.
  std::uint8_t h[64];
  std::uint64_t n = 0;
  ASSERT_EQ(f.get_state(&first, h, &n), 1);
  // Two blocks of 8 * block_size bits each, so 1024 bits for a 64-byte block.
  EXPECT_EQ(n, 16 * f.block_size);
  Ctx second;
  ASSERT_EQ(f.init_from_state(&second, h, n), 1);
  // The imported state has to carry the count as well as the words, because the final padding
  // includes the length of the whole message.
  f.update(&second, message.data() + 2 * f.block_size, message.size() - 2 * f.block_size);
  Bytes out(f.md_size);
  f.final(out.data(), &second);
  EXPECT_EQ(out, expected);

  // One block plus 8 bits, then one block minus 24 bits: 520 and 488 for a 64-byte block. Both are
  // whole bytes, so it is the block boundary that is tested.
  EXPECT_EQ(f.init_from_state(&second, h, 8 * f.block_size + 8), 0);
  EXPECT_EQ(f.init_from_state(&second, h, 8 * f.block_size - 24), 0);
}

TEST(QizLcSha, ChainingValueExportAndImportContinueTheDigest) {
  expect_state_round_trip<SHA_CTX>(
      {"SHA-1", SHA1_Init, SHA1_Update, SHA1_Final, SHA1_get_state, SHA1_Init_from_state, 64, 20});
  expect_state_round_trip<SHA256_CTX>(
      {"SHA-224", SHA224_Init, SHA224_Update, SHA224_Final, SHA224_get_state, SHA224_Init_from_state, 64, 28});
  expect_state_round_trip<SHA256_CTX>(
      {"SHA-256", SHA256_Init, SHA256_Update, SHA256_Final, SHA256_get_state, SHA256_Init_from_state, 64, 32});
  expect_state_round_trip<SHA512_CTX>(
      {"SHA-384", SHA384_Init, SHA384_Update, SHA384_Final, SHA384_get_state, SHA384_Init_from_state, 128, 48});
  expect_state_round_trip<SHA512_CTX>(
      {"SHA-512", SHA512_Init, SHA512_Update, SHA512_Final, SHA512_get_state, SHA512_Init_from_state, 128, 64});
  expect_state_round_trip<SHA512_CTX>({"SHA-512/224", SHA512_224_Init, SHA512_224_Update, SHA512_224_Final,
                                       SHA512_224_get_state, SHA512_224_Init_from_state, 128, 28});
  expect_state_round_trip<SHA512_CTX>({"SHA-512/256", SHA512_256_Init, SHA512_256_Update, SHA512_256_Final,
                                       SHA512_256_get_state, SHA512_256_Init_from_state, 128, 32});
}

TEST(QizLcSha512, EmptyUpdateWithoutDataChangesNothing) {
  SHA512_CTX sha;
  SHA512_Init(&sha);
  SHA512_Update(&sha, "abc", 3);
  const SHA512_CTX before = sha;
  EXPECT_EQ(SHA512_Update(&sha, nullptr, 0), 1);
  // Compares the entire context, so the bit counters and the buffered "abc" are covered along with
  // the chaining words.
  EXPECT_EQ(std::memcmp(&before, &sha, sizeof sha), 0);
}

// SHA512_Final takes its output length from the context, not from its name, so on a state set up
// for SHA-384 it writes 48 bytes.
TEST(QizLcSha512, FinalWritesTheLengthTheStateWasSetUpFor) {
  const Bytes abc = bytes_of("abc");
  SHA512_CTX sha;
  SHA384_Init(&sha);
  SHA384_Update(&sha, abc.data(), abc.size());
  // The 0xee filling marks the bytes that the final must not touch.
  Bytes out(SHA512_DIGEST_LENGTH, 0xee);
  ASSERT_EQ(SHA512_Final(out.data(), &sha), 1);
  EXPECT_EQ(encode_hex({out.data(), SHA384_DIGEST_LENGTH}),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  // 64 - 48 = 16 bytes must still hold the marker.
  EXPECT_EQ(Bytes(out.begin() + SHA384_DIGEST_LENGTH, out.end()), Bytes(16, 0xee));

  SHA512_224_Init(&sha);
  SHA512_224_Update(&sha, abc.data(), abc.size());
  out.assign(SHA512_DIGEST_LENGTH, 0xee);
  ASSERT_EQ(SHA512_224_Final(out.data(), &sha), 1);
  EXPECT_EQ(encode_hex({out.data(), SHA512_224_DIGEST_LENGTH}),
            "4634270f707b6a54daae7530460842e20e37ed265ceee9a43e8924aa");
  // After a 28-byte digest, 64 - 28 = 36 marker bytes remain.
  EXPECT_EQ(Bytes(out.begin() + SHA512_224_DIGEST_LENGTH, out.end()), Bytes(36, 0xee));
}

TEST(QizLcSha512, NullOutputLosesTheDigest) {
  EXPECT_EQ(SHA512(reinterpret_cast<const std::uint8_t*>("abc"), 3, nullptr), nullptr);
  SHA512_CTX sha;
  SHA512_Init(&sha);
  EXPECT_EQ(SHA512_Final(nullptr, &sha), 0);
}

// Unlike SHA224_Final, which returns 0 on a state of the other length, SHA384_Final asserts the
// length and ends the process. The pattern is the text of that assertion.
TEST(QizLcSha512DeathTest, FinalOfAnotherVariantStopsTheProcess) {
  SHA512_CTX sha;
  SHA512_Init(&sha);
  std::uint8_t out[SHA512_DIGEST_LENGTH];
  EXPECT_DEATH(SHA384_Final(out, &sha), "sha->md_len == SHA384_DIGEST_LENGTH");
}

// The bit count carries from the low half into the high half, and the carry
// reaches the length block.
TEST(QizLcSha, BitCountCarriesIntoTheHighHalf) {
  SHA_CTX sha1;
  SHA1_Init(&sha1);
  // Sets the low half to 2^32 - 8 without hashing that much data. Two more bytes add 16 bits,
  // giving 2^32 + 8, so the low half wraps to 8 and the high half becomes 1.
  sha1.Nl = 0xfffffff8;
  SHA1_Update(&sha1, "ab", 2);
  EXPECT_EQ(sha1.Nl, 8u);
  EXPECT_EQ(sha1.Nh, 1u);

  SHA512_CTX sha512;
  SHA512_Init(&sha512);
  // The same step for 64-bit halves: 2^64 - 8, again 16 bits short of ending at 8 with a carry of
  // 1.
  sha512.Nl = ~std::uint64_t{0} - 7;
  SHA512_Update(&sha512, "ab", 2);
  EXPECT_EQ(sha512.Nl, 8u);
  EXPECT_EQ(sha512.Nh, 1u);
  std::uint8_t h[SHA512_CHAINING_LENGTH];
  std::uint64_t n;
  // The export is refused: two bytes are pending, and a count above 2^64 would not fit in n
  // either.
  EXPECT_EQ(SHA512_get_state(&sha512, h, &n), 0);
}

// The back end is chosen at every call: switching the SHA bits between
// updates changes nothing.
TEST(QizLcSha, SwitchingTheBackEndMidMessageChangesNothing) {
  const Bytes message = pattern(1000);
  const std::uint32_t all = OPENSSL_armcap;
  // Clears only the SHA bits and keeps the rest of the run's word. On a machine without them both
  // words are equal, and the test then checks just the splitting into updates.
  const std::uint32_t none = all & ~(qiz::lc::cpucap::kSha1 | qiz::lc::cpucap::kSha256 | qiz::lc::cpucap::kSha512);
  std::uint8_t expected1[SHA_DIGEST_LENGTH], expected256[SHA256_DIGEST_LENGTH], expected512[SHA512_DIGEST_LENGTH];
  SHA_CTX sha1;
  SHA1_Init(&sha1);
  // The expected digests are computed under the run's own word, before any override.
  SHA1_Update(&sha1, message.data(), message.size());
  SHA1_Final(expected1, &sha1);
  SHA256(message.data(), message.size(), expected256);
  SHA512(message.data(), message.size(), expected512);

  SHA256_CTX sha256;
  SHA512_CTX sha512;
  SHA1_Init(&sha1);
  SHA256_Init(&sha256);
  SHA512_Init(&sha512);
  // 250 is a multiple of neither 64 nor 128, so a partial block is pending at each switch: after
  // the first update, 58 bytes for SHA-1 and SHA-256 and 122 for SHA-512. Data buffered under one
  // back end is thus compressed by the other.
  for (std::size_t at = 0; at < message.size(); at += 250) {
    // The first and third updates run without the SHA bits, the second and fourth with the full
    // word.
    ScopedArmcap word((at / 250) % 2 == 0 ? none : all);
    SHA1_Update(&sha1, message.data() + at, 250);
    SHA256_Update(&sha256, message.data() + at, 250);
    SHA512_Update(&sha512, message.data() + at, 250);
  }
  std::uint8_t out1[SHA_DIGEST_LENGTH], out256[SHA256_DIGEST_LENGTH], out512[SHA512_DIGEST_LENGTH];
  {
    // The fourth update ran with the full word, so finishing without the SHA bits adds one more
    // switch, this time at the padding.
    ScopedArmcap word(none);
    SHA1_Final(out1, &sha1);
    SHA256_Final(out256, &sha256);
    SHA512_Final(out512, &sha512);
  }
  EXPECT_EQ(encode_hex(out1), encode_hex(expected1));
  EXPECT_EQ(encode_hex(out256), encode_hex(expected256));
  EXPECT_EQ(encode_hex(out512), encode_hex(expected512));
}

}  // namespace
