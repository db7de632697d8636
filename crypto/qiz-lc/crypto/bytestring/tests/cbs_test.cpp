#include <vector>

#include <gtest/gtest.h>

#include <qiz-lc/bytestring.h>
#include <qiz-lc/mem.h>

#include "crypto/testing/hex.hpp"

namespace {

using kelvo::crypto::testing::hex;

TEST(QizLcCbs, ShortReadsFailAndLeaveTheSpanUnchanged) {
  const auto data = hex("0102030405");
  CBS cbs;
  CBS_init(&cbs, data.data(), data.size());
  uint8_t byte;
  ASSERT_TRUE(CBS_get_u8(&cbs, &byte));
  EXPECT_EQ(byte, 1);
  CBS part;
  EXPECT_FALSE(CBS_get_bytes(&cbs, &part, 5));
  uint8_t out[4] = {};
  EXPECT_FALSE(CBS_copy_bytes(&cbs, out, 5));
  EXPECT_FALSE(CBS_skip(&cbs, 5));
  EXPECT_EQ(CBS_len(&cbs), 4u);
  EXPECT_EQ(CBS_data(&cbs), data.data() + 1);

  ASSERT_TRUE(CBS_get_bytes(&cbs, &part, 2));
  EXPECT_EQ(CBS_data(&part), data.data() + 1);
  EXPECT_EQ(CBS_len(&part), 2u);
  ASSERT_TRUE(CBS_copy_bytes(&cbs, out, 1));
  EXPECT_EQ(out[0], 4);
  ASSERT_TRUE(CBS_skip(&cbs, 1));
  EXPECT_FALSE(CBS_get_u8(&cbs, &byte));
}

TEST(QizLcCbs, MemEqualNeedsEqualLengthsAndBytes) {
  const auto data = hex("a1b2c3");
  CBS cbs;
  CBS_init(&cbs, data.data(), data.size());
  EXPECT_TRUE(CBS_mem_equal(&cbs, hex("a1b2c3").data(), 3));
  EXPECT_FALSE(CBS_mem_equal(&cbs, hex("a1b2c4").data(), 3));
  EXPECT_FALSE(CBS_mem_equal(&cbs, hex("a1b2").data(), 2));
}

TEST(QizLcCbs, StowReplacesTheHeapCopy) {
  const auto data = hex("0a0b");
  CBS cbs;
  CBS_init(&cbs, data.data(), data.size());
  auto* held = static_cast<uint8_t*>(OPENSSL_malloc(7));
  size_t len = 7;
  ASSERT_TRUE(CBS_stow(&cbs, &held, &len));
  ASSERT_EQ(len, 2u);
  EXPECT_EQ(std::vector<uint8_t>(held, held + len), data);

  CBS empty;
  CBS_init(&empty, nullptr, 0);
  ASSERT_TRUE(CBS_stow(&empty, &held, &len));
  EXPECT_EQ(held, nullptr);
  EXPECT_EQ(len, 0u);
}

}  // namespace
