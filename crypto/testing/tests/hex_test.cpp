#include <gtest/gtest.h>

#include "crypto/testing/hex.hpp"

namespace kelvo::crypto::testing {
namespace {

TEST(CryptoTestingHex, DecodesStrictly) {
  EXPECT_EQ(decode_hex("00aBfF").value(), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_EQ(decode_hex("").value(), Bytes{});
  for (const char* bad : {"0", "0g", " 00", "00 ", "0x00"}) {
    EXPECT_FALSE(decode_hex(bad).has_value()) << bad;
  }
  EXPECT_EQ(encode_hex(Bytes{0x0a, 0xff}), "0aff");
}

}  // namespace
}  // namespace kelvo::crypto::testing
