// The digest bindings: one-shot digests, the incremental context with its
// copies and limits, and the algorithm table.
#include "crypto/bindings/digest.hpp"

#include <limits>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "crypto/testing/hex.hpp"
#include "crypto/testing/random.hpp"

namespace kelvo::crypto::bindings {
namespace {

using testing::Bytes;
using testing::encode_hex;
using testing::hex;
using testing::random_bytes;

// The digests that the content tests run through; the other ids are checked only for their name
// and method.
const DigestAlgorithm* const kRecords[] = {&digest::kSha256, &digest::kSha384, &digest::kSha512};

TEST(QizLcBindingsDigest, OneShotOfNothingLeavesTheRestOfTheValueZero) {
  const DigestOutput out = digest::digest(digest::kSha256, {});
  EXPECT_EQ(out.algorithm(), digest::kSha256);
  ASSERT_EQ(out.bytes().size(), 32u);
  // Zero-filled at the full capacity, so after the 32 digest bytes are copied in, the tail stays
  // zero. The output under test is compared with one built from this whole array.
  std::array<std::uint8_t, kMaxDigestLen> value{};
  const Bytes expected = hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::copy(expected.begin(), expected.end(), value.begin());
  EXPECT_EQ(out, DigestOutput(digest::kSha256, value));
}

TEST(QizLcBindingsDigest, RecordsTable) {
  struct Row {
    const DigestAlgorithm* algorithm;
    std::size_t output, chaining, block;
    const char* abc;
  };
  // SHA-384 is a shortened SHA-512: its output is 48 bytes, but the chaining value keeps the full
  // 64 and the block is 128. Output and chaining length are therefore separate columns.
  const Row rows[] = {
      {&digest::kSha256, 32, 32, 64, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {&digest::kSha384, 48, 64, 128,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {&digest::kSha512, 64, 64, 128,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const Row& row : rows) {
    const DigestAlgorithm& algorithm = *row.algorithm;
    SCOPED_TRACE(name_of(algorithm.id));
    EXPECT_EQ(algorithm.output_len, row.output);
    EXPECT_EQ(algorithm.chaining_len, row.chaining);
    EXPECT_EQ(algorithm.block_len, row.block);
    EXPECT_EQ(algorithm.max_input_len, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(EVP_MD_size(digest::evp_md_for(algorithm)), row.output);
    EXPECT_EQ(encode_hex(digest::digest(algorithm, Bytes{'a', 'b', 'c'}).bytes()), row.abc);
  }
}

TEST(QizLcBindingsDigest, IdsNameAndMapToTheirMethods) {
  struct Row {
    AlgorithmId id;
    const char* name;
    int type;
  };
  const Row rows[] = {
      {AlgorithmId::kSha1, "SHA1", NID_sha1},
      {AlgorithmId::kSha224, "SHA224", NID_sha224},
      {AlgorithmId::kSha256, "SHA256", NID_sha256},
      {AlgorithmId::kSha384, "SHA384", NID_sha384},
      {AlgorithmId::kSha512, "SHA512", NID_sha512},
      {AlgorithmId::kSha512_256, "SHA512_256", NID_sha512_256},
      {AlgorithmId::kSha3_256, "SHA3_256", NID_sha3_256},
      {AlgorithmId::kSha3_384, "SHA3_384", NID_sha3_384},
      {AlgorithmId::kSha3_512, "SHA3_512", NID_sha3_512},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(name_of(row.id), row.name);
    // Only the id is filled in, and the other fields are null or zero. The lookup must therefore
    // go by the id alone.
    const DigestAlgorithm algorithm = {nullptr, 0, 0, 0, 0, row.id};
    EXPECT_EQ(EVP_MD_type(digest::evp_md_for(algorithm)), row.type) << row.name;
  }
  std::ostringstream print;
  print << digest::kSha384;
  EXPECT_EQ(print.str(), "SHA384");
  EXPECT_NE(digest::kSha384, digest::kSha512);
}

TEST(QizLcBindingsDigest, ContextFedByteByByteEqualsOneShot) {
  for (const DigestAlgorithm* algorithm : kRecords) {
    DigestContext ctx(*algorithm);
    for (const std::uint8_t byte : {'a', 'b', 'c'}) {
      ctx.update(std::span(&byte, 1));
    }
    // finish is called on an rvalue because it ends the context; finish_copy is the one to use
    // when more input will follow.
    EXPECT_EQ(std::move(ctx).finish(), digest::digest(*algorithm, Bytes{'a', 'b', 'c'})) << *algorithm;
  }
}

// The registry's use: chunks of any size as they arrive.
TEST(QizLcBindingsDigest, ChunkedLargeInputEqualsOneShot) {
  std::mt19937_64 rng(41);
  const Bytes blob = random_bytes(rng, 300000);
  for (const DigestAlgorithm* algorithm : kRecords) {
    DigestContext ctx(*algorithm);
    // The loop header has no step because each pass advances by the chunk it drew. A chunk is at
    // most 19999 bytes, so the blob takes at least 16 updates. A draw of 0 makes an empty update
    // and simply goes round again, and min trims the last chunk to what is left.
    for (std::size_t at = 0; at < blob.size();) {
      const std::size_t chunk = std::min<std::size_t>(rng() % 20000, blob.size() - at);
      ctx.update(std::span(blob).subspan(at, chunk));
      at += chunk;
    }
    EXPECT_EQ(std::move(ctx).finish(), digest::digest(*algorithm, blob)) << *algorithm;
  }
}

TEST(QizLcBindingsDigest, FinishCopyAndCloneLeaveTheContextRunning) {
  const Bytes ab = {'a', 'b'};
  const Bytes abc = {'a', 'b', 'c'};
  const Bytes abd = {'a', 'b', 'd'};
  DigestContext ctx(digest::kSha512);
  ctx.update(ab);
  // Gives the digest of "ab" while ctx goes on; if this call disturbed the state, the digest of
  // "abc" below would come out wrong.
  EXPECT_EQ(ctx.finish_copy(), digest::digest(digest::kSha512, ab));
  DigestContext other = ctx.clone();
  EXPECT_EQ(other.algorithm(), digest::kSha512);
  // Only the third byte is fed to each, as both contexts already hold "ab". They get different
  // bytes, so any state shared between original and clone would spoil at least one digest.
  ctx.update(std::span(abc).subspan(2));
  other.update(std::span(abd).subspan(2));
  EXPECT_EQ(std::move(ctx).finish(), digest::digest(digest::kSha512, abc));
  EXPECT_EQ(std::move(other).finish(), digest::digest(digest::kSha512, abd));
}

TEST(QizLcBindingsDigest, MovedContextKeepsItsState) {
  DigestContext ctx(digest::kSha256);
  ctx.update(Bytes{'a', 'b'});
  DigestContext moved = std::move(ctx);
  moved.update(Bytes{'c'});
  DigestContext assigned(digest::kSha384);
  // The target began as SHA-384, so the assignment must replace the algorithm along with the state
  // for the result to be the SHA-256 of "abc".
  assigned = std::move(moved);
  EXPECT_EQ(std::move(assigned).finish(), digest::digest(digest::kSha256, Bytes{'a', 'b', 'c'}));
}

TEST(QizLcBindingsDigestDeathTest, UpdatePastTheLengthLimitIsFatal) {
  const std::uint8_t byte = 0;
  DigestContext ctx(digest::kSha256);
  // With one byte already counted, adding the largest size_t, where that is 64 bits wide, gives
  // 2^64 and would wrap to 0. The check has to catch this and not compare a wrapped sum.
  ctx.update(std::span(&byte, 1));
  // Never read: the length check comes first.
  EXPECT_DEATH(ctx.update(std::span(&byte, std::numeric_limits<std::size_t>::max())), "digest update failed");

  DigestAlgorithm limited = digest::kSha256;
  // A copy of the record with a tiny limit lets the test reach the boundary with real input: ten
  // bytes fit exactly and the eleventh is fatal.
  limited.max_input_len = 10;
  DigestContext full(limited);
  full.update(Bytes(10));
  full.update({});  // at the limit only empty updates pass
  EXPECT_DEATH(full.update(Bytes(1)), "digest update failed");
}

}  // namespace
}  // namespace kelvo::crypto::bindings
