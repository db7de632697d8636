// SHA-3, SHAKE and Keccak-256 through their own functions: standard values,
// padding that shares a byte with the final bit, incremental output, and the
// refusals of a finished context.
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/testing/hex.hpp"
#include "crypto/testing/random.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::encode_hex;
using kelvo::crypto::testing::random_bytes;

TEST(QizLcSha3, OneShotsGiveTheStandardValuesOfTheEmptyMessage) {
  // Sized to the digests of 256 / 8 = 32 and 512 / 8 = 64 bytes.
  std::uint8_t out256[32];
  std::uint8_t out512[64];
  EXPECT_EQ(SHA3_256(nullptr, 0, out256), out256);
  EXPECT_EQ(encode_hex(out256), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(SHA3_512(nullptr, 0, out512), out512);
  EXPECT_EQ(encode_hex(out512),
            "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
            "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26");
}

// The capacity is twice the digest length and the rate is what remains of the 1600 bits: for 256
// bits, (1600 - 512) / 8 = 136 bytes.
TEST(QizLcSha3, InitAcceptsTheFourLengthsOnly) {
  KECCAK1600_CTX ctx;
  for (const std::size_t bits : {224u, 256u, 384u, 512u}) {
    ASSERT_EQ(SHA3_Init(&ctx, bits), 1);
    EXPECT_EQ(ctx.block_size, (1600 - 2 * bits) / 8);
    EXPECT_EQ(ctx.md_size, bits / 8);
  }
  EXPECT_EQ(SHA3_Init(&ctx, 200), 0);
  EXPECT_EQ(SHA3_Init(nullptr, 256), 0);
}

TEST(QizLcSha3, AFinishedContextRefusesMore) {
  KECCAK1600_CTX ctx;
  std::uint8_t out[32];
  ASSERT_EQ(SHA3_Init(&ctx, 256), 1);
  EXPECT_EQ(SHA3_Update(&ctx, nullptr, 0), 1);
  // A null pointer with a nonzero length is refused, yet the context stays usable, as the
  // successful final after it shows.
  EXPECT_EQ(SHA3_Update(&ctx, nullptr, 1), 0);
  ASSERT_EQ(SHA3_Final(out, &ctx), 1);
  EXPECT_EQ(SHA3_Update(&ctx, "a", 1), 0);
  EXPECT_EQ(SHA3_Final(out, &ctx), 0);
  EXPECT_EQ(SHA3_Final(nullptr, &ctx), 0);
}

// With rate - 1 bytes pending, the pad byte and the final bit share the last
// byte of the block.
TEST(QizLcSha3, PadByteAndFinalBitCanShareAByte) {
  // Each function differs only in its init and pad byte, so the generic FIPS202 calls can drive
  // all three.
  struct Case {
    const char* name;
    int (*init)(KECCAK1600_CTX*);
    std::uint8_t last_byte;
  };
  // The expected byte is the pad byte combined with the final bit 0x80: 0x1f gives 0x9f, 0x01
  // gives 0x81 and 0x06 gives 0x86.
  const Case cases[] = {
      {"SHAKE128", [](KECCAK1600_CTX* ctx) { return SHAKE_Init(ctx, SHAKE128_BLOCKSIZE); }, 0x9f},
      {"Keccak-256", Keccak256_Init, 0x81},
      {"SHA3-256", [](KECCAK1600_CTX* ctx) { return SHA3_Init(ctx, 256); }, 0x86},
  };
  for (const Case& c : cases) {
    KECCAK1600_CTX ctx;
    ASSERT_EQ(c.init(&ctx), 1);
    // One byte short of the rate keeps the whole message in buf, leaving a single free byte for
    // the padding.
    const Bytes message(ctx.block_size - 1, 0x5a);
    ASSERT_EQ(FIPS202_Update(&ctx, message.data(), message.size()), 1);
    ASSERT_EQ(FIPS202_Finalize(&ctx), 1);
    EXPECT_EQ(ctx.buf[ctx.block_size - 1], c.last_byte) << c.name;
    // Finalizing resets the fill count, which SHAKE_Squeeze relies on: it would take a nonzero
    // count for unread output.
    EXPECT_EQ(ctx.buf_load, 0u);
  }
}

// A zeroed context has no rate; absorbing into it must not spin forever.
TEST(QizLcSha3DeathTest, AbsorbingWithoutARateStopsTheProcess) {
  // Value initialization sets block_size to 0, the state of a context that never went through an
  // init.
  KECCAK1600_CTX blank{};
  const Bytes message(10, 1);
  // The statement runs in a child process, and the pattern must appear in what it prints, so
  // rewording that assertion breaks this test.
  EXPECT_DEATH(SHA3_Update(&blank, message.data(), message.size()), "r != 0");
}

// Reference output from a single SHAKE_Final. The checks are EXPECT because ASSERT cannot be used
// in a function that returns a value.
Bytes shake(std::size_t rate, const Bytes& message, std::size_t len) {
  KECCAK1600_CTX ctx;
  Bytes out(len);
  EXPECT_EQ(SHAKE_Init(&ctx, rate), 1);
  EXPECT_EQ(SHAKE_Absorb(&ctx, message.data(), message.size()), 1);
  EXPECT_EQ(SHAKE_Final(out.data(), &ctx, len), 1);
  return out;
}

// Any split of the output into squeezes gives the bytes of one final.
TEST(QizLcShake, SqueezingInPiecesEqualsOneOutput) {
  std::mt19937_64 rng(17);
  const Bytes message = random_bytes(rng, 200);
  // Every row adds up to 600. At rate 168, {167, 1, 168, 264} leaves one byte in buf, drains it,
  // reads exactly one block, then takes 168 bytes directly and 96 through buf. The zero pieces
  // must neither move the output nor disturb the state, and {136, 136, 328} meets the block edges
  // of SHAKE256.
  const std::vector<std::vector<std::size_t>> splits = {
      {600}, {1, 1, 1, 597}, {167, 1, 168, 264}, {168, 168, 264}, {169, 431}, {0, 300, 0, 300}, {136, 136, 328},
  };
  for (const std::size_t rate : {SHAKE128_BLOCKSIZE, SHAKE256_BLOCKSIZE}) {
    const Bytes expected = shake(rate, message, 600);
    for (const auto& pieces : splits) {
      KECCAK1600_CTX ctx;
      ASSERT_EQ(SHAKE_Init(&ctx, rate), 1);
      ASSERT_EQ(SHAKE_Absorb(&ctx, message.data(), message.size()), 1);
      Bytes out(600);
      std::size_t at = 0;
      for (const std::size_t piece : pieces) {
        ASSERT_EQ(SHAKE_Squeeze(out.data() + at, &ctx, piece), 1);
        at += piece;
      }
      EXPECT_EQ(out, expected) << "rate " << rate << ", first piece " << pieces.front();
      // Once output has begun the input is closed, and a final cannot follow squeezes either.
      EXPECT_EQ(SHAKE_Absorb(&ctx, "a", 1), 0);
      EXPECT_EQ(SHAKE_Final(out.data(), &ctx, 1), 0);
    }
  }
}

TEST(QizLcShake, FinalEndsTheOutput) {
  KECCAK1600_CTX ctx;
  std::uint8_t out[16];
  ASSERT_EQ(SHAKE_Init(&ctx, SHAKE256_BLOCKSIZE), 1);
  ASSERT_EQ(SHAKE_Final(out, &ctx, sizeof out), 1);
  EXPECT_EQ(SHAKE_Squeeze(out, &ctx, 1), 0);
  // The zero-length check comes before the state check, so an empty squeeze succeeds even on a
  // finished context.
  EXPECT_EQ(SHAKE_Squeeze(out, &ctx, 0), 1);
  EXPECT_EQ(SHAKE_Init(&ctx, 100), 0);
  // The null output makes SHAKE_Final fail, and the one-shot passes that on as a null result.
  EXPECT_EQ(SHAKE256(nullptr, 0, nullptr, 16), nullptr);
}

TEST(QizLcShake, SqueezesAcrossBlockEdgesEqualOneFinal) {
  std::mt19937_64 rng(18);
  const Bytes message = random_bytes(rng, 50);
  const Bytes expected = shake(SHAKE128_BLOCKSIZE, message, 836);
  KECCAK1600_CTX ctx;
  ASSERT_EQ(SHAKE_Init(&ctx, SHAKE128_BLOCKSIZE), 1);
  ASSERT_EQ(SHAKE_Absorb(&ctx, message.data(), message.size()), 1);
  Bytes out(836);
  std::size_t at = 0;
  // The first two pieces use up one block through buf and the third takes exactly one more. The
  // last, 500 bytes, writes 336 directly and 164 through buf.
  for (const std::size_t piece : {1u, 167u, 168u, 500u}) {
    ASSERT_EQ(SHAKE_Squeeze(out.data() + at, &ctx, piece), 1);
    at += piece;
  }
  EXPECT_EQ(out, expected);
}

TEST(QizLcShake, AnEmptyFinalLeavesTheContextAbsorbing) {
  std::mt19937_64 rng(19);
  const Bytes message = random_bytes(rng, 300);
  KECCAK1600_CTX ctx;
  // SHAKE_Final refuses a null output even for length 0, so a real address is passed although
  // nothing is written.
  std::uint8_t none[1];
  ASSERT_EQ(SHAKE_Init(&ctx, SHAKE256_BLOCKSIZE), 1);
  ASSERT_EQ(SHAKE_Absorb(&ctx, message.data(), 100), 1);
  ASSERT_EQ(SHAKE_Final(none, &ctx, 0), 1);
  EXPECT_EQ(ctx.state, KECCAK1600_STATE_ABSORB);
  // The two parts, 100 and 200 bytes, must hash like the 300 bytes in one go, which fails if the
  // empty final had padded the input.
  ASSERT_EQ(SHAKE_Absorb(&ctx, message.data() + 100, 200), 1);
  Bytes out(64);
  ASSERT_EQ(SHAKE_Final(out.data(), &ctx, out.size()), 1);
  EXPECT_EQ(out, shake(SHAKE256_BLOCKSIZE, message, 64));
}

TEST(QizLcShake, InitRefusesTheSha3Rates) {
  KECCAK1600_CTX ctx;
  // 72 and 144 bytes are the rates of SHA3-512 and SHA3-224. The 136 of SHA3-256 is missing here
  // because SHAKE256 has the same rate.
  for (const std::size_t rate : {72u, 144u}) {
    EXPECT_EQ(SHAKE_Init(&ctx, rate), 0) << rate;
  }
}

Bytes keccak256(const Bytes& message) {
  KECCAK1600_CTX ctx;
  Bytes out(32);
  EXPECT_EQ(Keccak256_Init(&ctx), 1);
  EXPECT_EQ(Keccak256_Update(&ctx, message.data(), message.size()), 1);
  EXPECT_EQ(Keccak256_Final(out.data(), &ctx), 1);
  return out;
}

// Keccak-256 shares its rate and digest length with SHA3-256 but pads with 0x01 instead of 0x06,
// so the two digests of the empty message differ.
TEST(QizLcKeccak256, UsesTheOriginalPadding) {
  EXPECT_EQ(encode_hex(keccak256({})), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(encode_hex(keccak256({'a', 'b', 'c'})), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

TEST(QizLcKeccak256, RefusesAfterTheFinalAndWithoutInit) {
  KECCAK1600_CTX ctx;
  std::uint8_t out[32];
  ASSERT_EQ(Keccak256_Init(&ctx), 1);
  ASSERT_EQ(Keccak256_Final(out, &ctx), 1);
  EXPECT_EQ(Keccak256_Update(&ctx, "a", 1), 0);
  EXPECT_EQ(Keccak256_Final(out, &ctx), 0);

  KECCAK1600_CTX blank{};
  // With no rate set, this update reports failure, whereas SHA3_Update on such a context stops the
  // process. An empty update still succeeds.
  EXPECT_EQ(Keccak256_Update(&blank, "a", 1), 0);
  EXPECT_EQ(Keccak256_Update(&blank, nullptr, 0), 1);
  EXPECT_EQ(Keccak256_Init(nullptr), 0);
  EXPECT_EQ(Keccak256_Update(nullptr, "a", 1), 0);
  EXPECT_EQ(Keccak256_Final(nullptr, &ctx), 0);
}

}  // namespace
