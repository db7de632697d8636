// HMAC keys and tags: the RFC 2202 and RFC 4231 records through
// HmacKey::sign, repeated signing, and a context fed in pieces.
#include "crypto/bindings/hmac.hpp"

#include <gtest/gtest.h>

#include "crypto/testing/hex.hpp"
#include "crypto/testing/vector_files.hpp"

namespace kelvo::crypto::bindings {
namespace {

using testing::Bytes;

Bytes bytes_of(const HmacTag& tag) { return Bytes(tag.bytes().begin(), tag.bytes().end()); }

// Only SHA-256, -384 and -512 have records in the program; SHA-1 and
// SHA-224 get test-made ones.
constexpr DigestAlgorithm kSha1 = {nullptr, 20, 20, 64, digest::kNoInputLimit, AlgorithmId::kSha1};
constexpr DigestAlgorithm kSha224 = {nullptr, 28, 32, 64, digest::kNoInputLimit, AlgorithmId::kSha224};

TEST(QizLcBindingsHmac, RfcRecordsThroughSign) {
  const struct {
    const char* path;
    const DigestAlgorithm* algorithm;
  } files[] = {
      {"HMAC/rfc-2202-sha1.txt", &kSha1},           {"HMAC/rfc-4231-sha224.txt", &kSha224},
      {"HMAC/rfc-4231-sha256.txt", &digest::kSha256}, {"HMAC/rfc-4231-sha384.txt", &digest::kSha384},
      {"HMAC/rfc-4231-sha512.txt", &digest::kSha512},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.path);
    const auto records = testing::load_vectors(file.path, {{"Len", "Key", "Msg", "MD"}, {}, {}, {}});
    ASSERT_TRUE(records.has_value()) << records.error();
    ASSERT_FALSE(records->empty());
    for (const auto& record : *records) {
      const HmacKey key(*file.algorithm, record.bytes("Key"));
      const HmacTag tag = key.sign(record.bytes("Msg"));
      EXPECT_EQ(tag.bytes().size(), file.algorithm->output_len);
      EXPECT_EQ(bytes_of(tag), record.bytes("MD")) << record.line;
    }
  }
}

TEST(QizLcBindingsHmac, KeySignsAgainAndContextsRunOnTheirOwnCopies) {
  const Bytes message = {'a', 'b', 'c', 'd', 'e'};
  const HmacKey key(digest::kSha256, Bytes(131, 0xaa));
  const Bytes first = bytes_of(key.sign(message));
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(bytes_of(key.sign(message)), first);

  HmacContext pieces(key);
  HmacContext other(key);
  pieces.update(std::span(message).first(2));
  other.update(Bytes{'x'});
  pieces.update(std::span(message).subspan(2));
  EXPECT_EQ(bytes_of(std::move(pieces).finish()), first);
  EXPECT_EQ(bytes_of(key.sign(message)), first);
}

}  // namespace
}  // namespace kelvo::crypto::bindings
