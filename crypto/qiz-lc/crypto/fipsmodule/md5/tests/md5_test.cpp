// MD5: the RFC 1321 test suite through MD5_Init, MD5_Update and MD5_Final,
// the block function on the padded "abc" block, and the chaining value's
// export and import.
#include <cstring>

#include <gtest/gtest.h>
#include <qiz-lc/md5.h>

#include "crypto/qiz-lc/crypto/fipsmodule/md5/internal.hpp"
#include "crypto/testing/vector_files.hpp"

namespace {

using namespace kelvo::crypto::testing;

TEST(QizLcMd5, Rfc1321Suite) {
  const auto records = load_vectors("hashes/MD5/rfc-1321.txt", {{"Len", "Msg", "MD"}, {}, {}, {}});
  ASSERT_TRUE(records.has_value()) << records.error();
  ASSERT_EQ(records->size(), 7u);
  for (const auto& record : *records) {
    Bytes message = record.bytes("Msg");
    message.resize(record.number("Len") / 8);
    MD5_CTX md5;
    ASSERT_EQ(MD5_Init(&md5), 1);
    // One byte at a time, so every message also crosses the buffer.
    for (const std::uint8_t byte : message) {
      ASSERT_EQ(MD5_Update(&md5, &byte, 1), 1);
    }
    Bytes out(MD5_DIGEST_LENGTH);
    ASSERT_EQ(MD5_Final(out.data(), &md5), 1);
    EXPECT_EQ(out, record.bytes("MD")) << "line " << record.line;
  }
}

TEST(QizLcMd5, BlockFunctionOnThePaddedAbcBlock) {
  std::uint8_t block[64] = {'a', 'b', 'c', 0x80};
  block[56] = 24;
  std::uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  qiz::lc::md5::md5_block_data_order(state, block, 1);
  std::uint8_t digest[16];
  std::memcpy(digest, state, sizeof digest);  // little-endian words
  EXPECT_EQ(encode_hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

// The chaining words travel big-endian, as for the SHA functions.
TEST(QizLcMd5, StateExportAndImportContinueTheDigest) {
  const Bytes message(150, 0x61);
  MD5_CTX md5;
  MD5_Init(&md5);
  MD5_Update(&md5, message.data(), 128);
  std::uint8_t h[MD5_DIGEST_LENGTH];
  std::uint64_t n = 0;
  ASSERT_EQ(MD5_get_state(&md5, h, &n), 1);
  EXPECT_EQ(n, 1024u);
  EXPECT_EQ(h[0], md5.h[0] >> 24);

  MD5_CTX resumed;
  ASSERT_EQ(MD5_Init_from_state(&resumed, h, n), 1);
  MD5_Update(&resumed, message.data() + 128, message.size() - 128);
  MD5_Update(&md5, message.data() + 128, message.size() - 128);
  std::uint8_t expected[MD5_DIGEST_LENGTH];
  std::uint8_t out[MD5_DIGEST_LENGTH];
  MD5_Final(expected, &md5);
  MD5_Final(out, &resumed);
  EXPECT_EQ(encode_hex(out), encode_hex(expected));

  EXPECT_EQ(MD5_Init_from_state(&resumed, h, 1000), 0);
  MD5_Update(&resumed, "a", 1);
  EXPECT_EQ(MD5_get_state(&resumed, h, &n), 0);
}

}  // namespace
