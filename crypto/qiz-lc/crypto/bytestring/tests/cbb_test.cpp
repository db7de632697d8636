#include <vector>

#include <gtest/gtest.h>

#include <qiz-lc/bytestring.h>
#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>

#include "crypto/testing/hex.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::hex;

class QizLcCbb : public ::testing::Test {
 protected:
  void SetUp() override { ERR_clear_error(); }
};

TEST_F(QizLcCbb, GrowsFromNothingAndHandsTheBufferOver) {
  CBB cbb;
  ASSERT_TRUE(CBB_init(&cbb, 0));
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(CBB_add_u8(&cbb, static_cast<uint8_t>(i)));
  }
  ASSERT_TRUE(CBB_add_bytes(&cbb, hex("abcd").data(), 2));
  EXPECT_EQ(CBB_len(&cbb), 102u);
  uint8_t* out = nullptr;
  size_t len = 0;
  ASSERT_TRUE(CBB_finish(&cbb, &out, &len));
  ASSERT_EQ(len, 102u);
  EXPECT_EQ(out[99], 99);
  EXPECT_EQ(out[101], 0xcd);
  OPENSSL_free(out);
  CBB_cleanup(&cbb);  // after finish there is nothing left to release
}

TEST_F(QizLcCbb, FixedBufferOverflowIsStickyAndFailsFinish) {
  uint8_t buf[4];
  CBB cbb;
  ASSERT_TRUE(CBB_init_fixed(&cbb, buf, sizeof buf));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(CBB_add_u8(&cbb, 0x11));
  }
  EXPECT_FALSE(CBB_add_u8(&cbb, 0x11));
  EXPECT_EQ(ERR_peek_last_error(), ERR_PACK(ERR_LIB_CRYPTO, ERR_R_OVERFLOW));
  EXPECT_FALSE(CBB_flush(&cbb));
  uint8_t* out;
  size_t len;
  EXPECT_FALSE(CBB_finish(&cbb, &out, &len));
  CBB_cleanup(&cbb);
}

TEST_F(QizLcCbb, FixedBufferFinishNeedsNoOutputs) {
  uint8_t buf[2];
  CBB cbb;
  ASSERT_TRUE(CBB_init_fixed(&cbb, buf, sizeof buf));
  ASSERT_TRUE(CBB_add_u8(&cbb, 7));
  EXPECT_TRUE(CBB_finish(&cbb, nullptr, nullptr));
  EXPECT_EQ(buf[0], 7);
}

TEST_F(QizLcCbb, LengthOverflowOnReserve) {
  CBB cbb;
  ASSERT_TRUE(CBB_init(&cbb, 8));
  ASSERT_TRUE(CBB_add_u8(&cbb, 1));
  uint8_t* space;
  EXPECT_FALSE(CBB_add_space(&cbb, &space, SIZE_MAX));
  EXPECT_EQ(ERR_peek_last_error(), ERR_PACK(ERR_LIB_CRYPTO, ERR_R_OVERFLOW));
  EXPECT_FALSE(CBB_add_u8(&cbb, 2));
  CBB_cleanup(&cbb);
}

TEST_F(QizLcCbb, GrowableFinishWithOneOutputKeepsOwnership) {
  CBB cbb;
  ASSERT_TRUE(CBB_init(&cbb, 4));
  ASSERT_TRUE(CBB_add_u8(&cbb, 1));
  uint8_t* out = nullptr;
  size_t len = 0;
  EXPECT_FALSE(CBB_finish(&cbb, &out, nullptr));
  EXPECT_FALSE(CBB_finish(&cbb, nullptr, &len));
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(out, nullptr);
  CBB_cleanup(&cbb);  // leak checking shows the buffer was still ours
}

TEST_F(QizLcCbb, FinishOnAChildIsRefused) {
  CBB cbb;
  CBB child;
  ASSERT_TRUE(CBB_init(&cbb, 0));
  ASSERT_TRUE(CBB_add_asn1(&cbb, &child, CBS_ASN1_SEQUENCE));
  uint8_t* out;
  size_t len;
  EXPECT_FALSE(CBB_finish(&child, &out, &len));
  EXPECT_EQ(ERR_peek_last_error(), ERR_PACK(ERR_LIB_CRYPTO, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED));
  CBB_cleanup(&cbb);
}

TEST_F(QizLcCbb, ChildIsInertOnceItsParentWrote) {
  CBB cbb;
  CBB child;
  ASSERT_TRUE(CBB_init(&cbb, 0));
  ASSERT_TRUE(CBB_add_asn1(&cbb, &child, CBS_ASN1_OCTETSTRING));
  ASSERT_TRUE(CBB_add_u8(&child, 0xaa));
  EXPECT_EQ(CBB_len(&child), 1u);
  EXPECT_EQ(CBB_data(&child)[0], 0xaa);
  ASSERT_TRUE(CBB_add_u8(&cbb, 0xbb));  // closes the child
  EXPECT_FALSE(CBB_add_u8(&child, 0xcc));
  EXPECT_FALSE(CBB_flush(&child));
  EXPECT_EQ(Bytes(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb)), hex("0401aabb"));
  CBB_cleanup(&cbb);
}

TEST(QizLcCbbDeathTest, BrokenContractsAbort) {
  EXPECT_DEATH(
      {
        CBB cbb;
        CBB child;
        CBB_init(&cbb, 0);
        CBB_add_asn1(&cbb, &child, CBS_ASN1_SEQUENCE);
        CBB_cleanup(&child);
      },
      "!cbb->is_child");
  EXPECT_DEATH(
      {
        CBB cbb;
        CBB child;
        CBB_init(&cbb, 0);
        CBB_add_asn1(&cbb, &child, CBS_ASN1_SEQUENCE);
        CBB_len(&cbb);
      },
      "cbb->child == NULL");
}

}  // namespace
