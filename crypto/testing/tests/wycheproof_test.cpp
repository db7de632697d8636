#include "crypto/testing/wycheproof.hpp"

#include <gtest/gtest.h>

namespace kelvo::crypto::testing {
namespace {

TEST(CryptoTestingWycheproof, ReadsEveryTestWithItsGroupNumbers) {
  const auto tests = load_wycheproof("hmac_sha256_test.json");
  ASSERT_TRUE(tests.has_value()) << tests.error();
  ASSERT_EQ(tests->size(), 174u);
  const WycheproofTest& first = tests->front();
  EXPECT_EQ(first.id, 1);
  EXPECT_TRUE(first.valid());
  EXPECT_EQ(first.bytes("msg"), Bytes{});
  EXPECT_EQ(first.bytes("key").size(), 32u);
  EXPECT_EQ(first.number("tagSize"), 256u);
  EXPECT_EQ(first.number("keySize"), 256u);
}

TEST(CryptoTestingWycheproof, MissingFileIsAnError) {
  const auto tests = load_wycheproof("none_test.json");
  ASSERT_FALSE(tests.has_value());
  EXPECT_NE(tests.error().find("cannot open"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::crypto::testing
