// MD4: the test suite of RFC 1320 (appendix A.5).
#include <string_view>

#include <gtest/gtest.h>
#include <qiz-lc/md4.h>

#include "crypto/testing/hex.hpp"

namespace {

using kelvo::crypto::testing::encode_hex;

// The message lengths exercise the padding. Up to 26 bytes fit one block with the marker and the
// 8-byte length, 62 bytes leave no room for the length and need a second block, and 80 bytes fill
// one block and leave 16 buffered.
TEST(QizLcMd4, Rfc1320Suite) {
  struct Case {
    std::string_view message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const Case& c : cases) {
    MD4_CTX md4;
    ASSERT_EQ(MD4_Init(&md4), 1);
    ASSERT_EQ(MD4_Update(&md4, c.message.data(), c.message.size()), 1);
    std::uint8_t out[MD4_DIGEST_LENGTH];
    ASSERT_EQ(MD4_Final(out, &md4), 1);
    // EXPECT lets the remaining messages run after a mismatch, and the quotes make the empty one
    // visible.
    EXPECT_EQ(encode_hex(out), c.digest) << '"' << c.message << '"';
  }
}

}  // namespace
