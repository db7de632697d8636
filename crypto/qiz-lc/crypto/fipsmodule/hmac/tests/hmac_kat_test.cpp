// HMAC known answers: the RFC 2202 and RFC 4231 files of the published
// vectors and every Wycheproof HMAC file, with the key handling of RFC 2104
// at the block size.
#include <gtest/gtest.h>
#include <qiz-lc/hmac.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/hmac/tests/hmac_testing.hpp"
#include "crypto/testing/hex.hpp"
#include "crypto/testing/vector_files.hpp"
#include "crypto/testing/wycheproof.hpp"

namespace qiz::lc::hmac_testing {
namespace {

using namespace kelvo::crypto::testing;

// Checks HMAC against stored answers and, for keys around the block size, against hmac_formula.
// Two tables pair a vector file with its digest getter, and a third lists digests for the test
// that makes its own keys. The file sets complement each other: MD5 appears only among the RFC
// files, SHA-3 and the truncated SHA-512 digests only among the Wycheproof ones. Tags are computed
// through the shared hmac helper, whose optional last argument says where the message is split.
const DigestVectorFile kRfcFiles[] = {
    {"HMAC/rfc-2202-md5.txt", EVP_md5, 7},       {"HMAC/rfc-2202-sha1.txt", EVP_sha1, 7},
    {"HMAC/rfc-4231-sha224.txt", EVP_sha224, 6}, {"HMAC/rfc-4231-sha256.txt", EVP_sha256, 6},
    {"HMAC/rfc-4231-sha384.txt", EVP_sha384, 6}, {"HMAC/rfc-4231-sha512.txt", EVP_sha512, 6},
};

TEST(QizLcHmacKat, RfcRecordsInOneUpdateAndByteByByte) {
  for (const DigestVectorFile& file : kRfcFiles) {
    SCOPED_TRACE(file.path);
    const auto records = load_vectors(file.path, {{"Len", "Key", "Msg", "MD"}, {}, {}, {}});
    ASSERT_TRUE(records.has_value()) << records.error();
    ASSERT_EQ(records->size(), file.records);
    for (const VectorRecord& record : *records) {
      SCOPED_TRACE(record.line);
      const Bytes message = record.bytes("Msg");
      // Len counts bits, so a message of 28 bytes must be listed as 224.
      ASSERT_EQ(record.number("Len"), 8 * message.size());
      std::vector<std::size_t> every_byte;
      // A message of 4 bytes gets the cuts 1, 2 and 3, which leave single bytes. One of 0 or 1
      // byte gets no cuts.
      for (std::size_t i = 1; i < message.size(); ++i) {
        every_byte.push_back(i);
      }
      EXPECT_EQ(hmac(file.md(), record.bytes("Key"), message), record.bytes("MD"));
      EXPECT_EQ(hmac(file.md(), record.bytes("Key"), message, every_byte), record.bytes("MD"));
    }
  }
}

const DigestVectorFile kWycheproofFiles[] = {
    {"hmac_sha1_test.json", EVP_sha1},         {"hmac_sha224_test.json", EVP_sha224},
    {"hmac_sha256_test.json", EVP_sha256},     {"hmac_sha384_test.json", EVP_sha384},
    {"hmac_sha512_test.json", EVP_sha512},     {"hmac_sha512_224_test.json", EVP_sha512_224},
    {"hmac_sha512_256_test.json", EVP_sha512_256}, {"hmac_sha3_224_test.json", EVP_sha3_224},
    {"hmac_sha3_256_test.json", EVP_sha3_256}, {"hmac_sha3_384_test.json", EVP_sha3_384},
    {"hmac_sha3_512_test.json", EVP_sha3_512},
};

// A tag of tagSize bits is the computed tag cut short; "invalid" tags must
// not match it.
TEST(QizLcHmacKat, WycheproofValidTagsMatchInvalidOnesAreRefused) {
  for (const DigestVectorFile& file : kWycheproofFiles) {
    SCOPED_TRACE(file.path);
    const auto tests = load_wycheproof(file.path);
    ASSERT_TRUE(tests.has_value()) << tests.error();
    for (const WycheproofTest& test : *tests) {
      SCOPED_TRACE(test.id);
      const Bytes tag = test.bytes("tag");
      // tagSize is in bits: 128 means the first 16 bytes of the computed tag.
      const std::size_t tag_len = test.number("tagSize") / 8;
      const Bytes computed = hmac(file.md(), test.bytes("key"), test.bytes("msg"));
      // Both lengths are checked before CRYPTO_memcmp, which would otherwise read past the shorter
      // buffer. A tag of the wrong length simply counts as no match.
      const bool matches = tag.size() == tag_len && tag_len <= computed.size() &&
                           CRYPTO_memcmp(computed.data(), tag.data(), tag_len) == 0;
      EXPECT_EQ(matches, test.valid());
    }
  }
}

// These are the twelve digests in HMAC's method table. One added there must be added here too, or
// its key handling at the block size goes untested.
const EVP_MD* (*const kTableDigests[])() = {
    EVP_sha256,     EVP_sha1,     EVP_sha384,   EVP_sha512,   EVP_md5,      EVP_sha224,
    EVP_sha512_224, EVP_sha512_256, EVP_sha3_224, EVP_sha3_256, EVP_sha3_384, EVP_sha3_512,
};

// Longer than a block, the key is replaced by its digest; a key of exactly a
// block is used as it is.
TEST(QizLcHmacKat, KeysAtAndPastTheBlockSize) {
  const Bytes message = hex("54657374");
  for (const auto md_of : kTableDigests) {
    const EVP_MD* md = md_of();
    SCOPED_TRACE(EVP_MD_type(md));
    const std::size_t block = EVP_MD_block_size(md);
    for (const std::size_t key_len : {block, block + 1, block + 67}) {
      Bytes key(key_len);
      for (std::size_t i = 0; i < key_len; ++i) {
        // The cast wraps at 256, so i = 36 gives 253 and i = 37 gives 4. Neighbouring bytes
        // differ, so a shifted key would change the tag.
        key[i] = static_cast<std::uint8_t>(i * 7 + 1);
      }
      Bytes hashed(EVP_MD_size(md));
      ASSERT_EQ(EVP_Digest(key.data(), key.size(), hashed.data(), nullptr, md, nullptr), 1);
      const Bytes tag = hmac(md, key, message);
      EXPECT_EQ(tag, hmac_formula(md, key, message));
      // Checks both directions. With SHA-256 a key of 65 bytes must give the same tag as its
      // digest used as the key, and a key of 64 must not, which would reveal hashing one byte too
      // early.
      EXPECT_EQ(tag == hmac(md, hashed, message), key_len > block) << key_len;
    }
  }
}

}  // namespace
}  // namespace qiz::lc::hmac_testing
