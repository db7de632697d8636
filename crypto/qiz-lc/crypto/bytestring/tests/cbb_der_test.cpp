#include <vector>

#include <gtest/gtest.h>

#include <qiz-lc/bytestring.h>
#include <qiz-lc/mem.h>

#include "crypto/testing/hex.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::encode_hex;
using kelvo::crypto::testing::hex;

Bytes finish(CBB* cbb) {
  uint8_t* out = nullptr;
  size_t len = 0;
  if (!CBB_finish(cbb, &out, &len)) {
    CBB_cleanup(cbb);
    ADD_FAILURE() << "CBB_finish failed";
    return {};
  }
  Bytes bytes(out, out + len);
  OPENSSL_free(out);
  return bytes;
}

Bytes repeat(uint8_t byte, size_t n) { return Bytes(n, byte); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

TEST(QizLcDerWrite, LengthOctetsGrowAndContentShiftsIntact) {
  struct Case {
    size_t content_len;
    const char* header;
  };
  const Case cases[] = {
      {0, "0400"},         {127, "047f"},           {128, "048180"},         {255, "0481ff"},
      {256, "04820100"},   {65535, "0482ffff"},     {65536, "0483010000"},   {0x1000000, "048401000000"},
  };
  for (const Case& c : cases) {
    Bytes content(c.content_len);
    for (size_t i = 0; i < content.size(); ++i) {
      content[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    CBB cbb;
    CBB child;
    ASSERT_TRUE(CBB_init(&cbb, 0));
    ASSERT_TRUE(CBB_add_asn1(&cbb, &child, CBS_ASN1_OCTETSTRING));
    ASSERT_TRUE(CBB_add_bytes(&child, content.data(), content.size()));
    const Bytes out = finish(&cbb);
    EXPECT_EQ(out, concat({hex(c.header), content})) << c.content_len;

    CBS cbs;
    CBS_init(&cbs, out.data(), out.size());
    CBS parsed;
    ASSERT_TRUE(CBS_get_asn1(&cbs, &parsed, CBS_ASN1_OCTETSTRING)) << c.content_len;
    EXPECT_TRUE(CBS_mem_equal(&parsed, content.data(), content.size()));
  }
}

TEST(QizLcDerWrite, NestedLengthsAreFixedWhenTheParentsClose) {
  // SEQUENCE { OCTET STRING (200), SEQUENCE { INTEGER 5, OCTET STRING (100) }, BOOLEAN }:
  // every inner element's length is unknown until it closes, and each growth
  // moves what an outer element already holds.
  CBB cbb;
  CBB outer;
  CBB first;
  CBB inner;
  CBB second;
  ASSERT_TRUE(CBB_init(&cbb, 0));
  ASSERT_TRUE(CBB_add_asn1(&cbb, &outer, CBS_ASN1_SEQUENCE));
  ASSERT_TRUE(CBB_add_asn1(&outer, &first, CBS_ASN1_OCTETSTRING));
  ASSERT_TRUE(CBB_add_bytes(&first, repeat(0x11, 200).data(), 200));
  ASSERT_TRUE(CBB_add_asn1(&outer, &inner, CBS_ASN1_SEQUENCE));
  ASSERT_TRUE(CBB_add_asn1_uint64(&inner, 5));
  ASSERT_TRUE(CBB_add_asn1(&inner, &second, CBS_ASN1_OCTETSTRING));
  ASSERT_TRUE(CBB_add_bytes(&second, repeat(0x22, 100).data(), 100));
  ASSERT_TRUE(CBB_add_asn1_bool(&outer, 1));
  const Bytes out = finish(&cbb);

  const Bytes expected = concat({
      hex("3082" "0139"),  // 203 + 107 + 3 content bytes
      hex("0481c8"), repeat(0x11, 200),
      hex("3069" "020105" "0464"), repeat(0x22, 100),
      hex("0101ff"),
  });
  EXPECT_EQ(encode_hex(out), encode_hex(expected));
}

TEST(QizLcDerWrite, TagNumbersUseTheShortFormBelow31) {
  struct Case {
    CBS_ASN1_TAG tag;
    const char* encoded;
  };
  const Case cases[] = {
      {CBS_ASN1_INTEGER, "0200"},
      {CBS_ASN1_SEQUENCE, "3000"},
      {CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0, "a000"},
      {CBS_ASN1_CONTEXT_SPECIFIC | 1, "8100"},
      {CBS_ASN1_CONTEXT_SPECIFIC | 30, "9e00"},
      {CBS_ASN1_CONTEXT_SPECIFIC | 31, "9f1f00"},
      {CBS_ASN1_APPLICATION | 128, "5f810000"},
      {CBS_ASN1_PRIVATE | CBS_ASN1_CONSTRUCTED | 0x1fffffff, "ff81ffffff7f00"},
  };
  for (const Case& c : cases) {
    CBB cbb;
    CBB child;
    ASSERT_TRUE(CBB_init(&cbb, 0));
    ASSERT_TRUE(CBB_add_asn1(&cbb, &child, c.tag));
    const Bytes out = finish(&cbb);
    EXPECT_EQ(encode_hex(out), c.encoded);
    CBS cbs;
    CBS_init(&cbs, out.data(), out.size());
    EXPECT_TRUE(CBS_get_asn1(&cbs, nullptr, c.tag)) << c.encoded;
  }
}

TEST(QizLcDerWrite, IntegersAreMinimalAndNonNegative) {
  struct Case {
    uint64_t value;
    const char* encoded;
  };
  const Case cases[] = {
      {0, "020100"},
      {0x7f, "02017f"},
      {0x80, "02020080"},
      {0x100, "02020100"},
      {0x8000000000000000, "0209008000000000000000"},
      {UINT64_MAX, "020900ffffffffffffffff"},
  };
  for (const Case& c : cases) {
    CBB cbb;
    ASSERT_TRUE(CBB_init(&cbb, 0));
    ASSERT_TRUE(CBB_add_asn1_uint64(&cbb, c.value));
    const Bytes out = finish(&cbb);
    EXPECT_EQ(encode_hex(out), c.encoded);
    CBS cbs;
    CBS_init(&cbs, out.data(), out.size());
    uint64_t parsed = 0;
    ASSERT_TRUE(CBS_get_asn1_uint64(&cbs, &parsed)) << c.encoded;
    EXPECT_EQ(parsed, c.value);
  }
  CBB cbb;
  ASSERT_TRUE(CBB_init(&cbb, 0));
  ASSERT_TRUE(CBB_add_asn1_uint64_with_tag(&cbb, 3, CBS_ASN1_CONTEXT_SPECIFIC | 2));
  ASSERT_TRUE(CBB_add_asn1_bool(&cbb, 0));
  ASSERT_TRUE(CBB_add_asn1_bool(&cbb, 42));
  EXPECT_EQ(encode_hex(finish(&cbb)), "820103" "010100" "0101ff");
}

TEST(QizLcDerWrite, FailedIntegerWriteMarksTheParent) {
  uint8_t buf[3];
  CBB cbb;
  ASSERT_TRUE(CBB_init_fixed(&cbb, buf, sizeof buf));
  EXPECT_FALSE(CBB_add_asn1_uint64(&cbb, 0x80));  // needs four bytes
  EXPECT_FALSE(CBB_add_u8(&cbb, 0));
  CBB_cleanup(&cbb);
}

}  // namespace
