// Numbers as DER INTEGERs and as text: the encodings the library must refuse
// and the text forms key-generation settings use.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qiz-lc/bn.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/bn_testing.hpp"

namespace {

using namespace qiz_lc_bn_testing;

using Bytes = std::vector<std::uint8_t>;

// Packs a reason with the BN library code, the form in which queued errors are compared below. A
// plain 0 in a table means no error is expected.
constexpr std::uint32_t bn_error(int reason) {
  return static_cast<std::uint32_t>(ERR_PACK(ERR_LIB_BN, reason));
}

class QizLcBnConvert : public ::testing::Test {
 protected:
  // An error left queued by an earlier test could otherwise be taken for one of this test's.
  void SetUp() override { ERR_clear_error(); }
};

// Gives an empty vector on failure, which no expected encoding equals, so the caller's comparison
// fails.
Bytes marshal(const BIGNUM* bn) {
  CBB cbb;
  EXPECT_TRUE(CBB_init(&cbb, 0));
  uint8_t* data = nullptr;
  std::size_t len = 0;
  // Until CBB_finish succeeds the buffer belongs to the builder and is released by cleanup;
  // afterwards it belongs to this function, which frees it once copied.
  if (!BN_marshal_asn1(&cbb, bn) || !CBB_finish(&cbb, &data, &len)) {
    CBB_cleanup(&cbb);
    return {};
  }
  Bytes out(data, data + len);
  OPENSSL_free(data);
  return out;
}

TEST_F(QizLcBnConvert, DerEncodingsOfSmallValues) {
  struct Case {
    Words value;
    Bytes der;
  };
  // 0x80 needs a zero octet in front because its top bit would read as a sign, while 0x7f does
  // not. The zero high word of {0x0102, 0} must add no octets. {0, 1} is 2^64, a one followed by
  // eight zero octets.
  const Case cases[] = {
      {{}, {0x02, 0x01, 0x00}},
      {{0x80}, {0x02, 0x02, 0x00, 0x80}},
      {{0x7f}, {0x02, 0x01, 0x7f}},
      {{0x0102, 0}, {0x02, 0x02, 0x01, 0x02}},
      {{0, 1}, {0x02, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(marshal(make_bn(c.value).get()), c.der);
    CBS cbs;
    CBS_init(&cbs, c.der.data(), c.der.size());
    // The target starts as -9, so a value or sign that the parser failed to replace would show.
    BnPtr parsed = make_bn({9}, true);
    ASSERT_TRUE(BN_parse_asn1_unsigned(&cbs, parsed.get()));
    EXPECT_EQ(CBS_len(&cbs), 0u);
    EXPECT_EQ(BN_cmp(parsed.get(), make_bn(c.value).get()), 0);
    EXPECT_EQ(parsed->neg, 0);
  }
}

TEST_F(QizLcBnConvert, BadDerIntegersAreRefused) {
  struct Case {
    const char* name;
    Bytes der;
    int reason;
  };
  // Only 0x80 is well-formed DER, the number -128, so it alone gets the negative reason. In 00 7f
  // and ff 80 the first octet merely repeats the sign of the second. The truncated case promises
  // three octets and holds two.
  const Case cases[] = {
      {"non-minimal leading zero", {0x02, 0x02, 0x00, 0x7f}, BN_R_BAD_ENCODING},
      {"negative", {0x02, 0x01, 0x80}, BN_R_NEGATIVE_NUMBER},
      {"empty contents", {0x02, 0x00}, BN_R_BAD_ENCODING},
      {"wrong tag", {0x03, 0x01, 0x01}, BN_R_BAD_ENCODING},
      {"truncated", {0x02, 0x03, 0x01, 0x02}, BN_R_BAD_ENCODING},
      {"length far beyond the input", {0x02, 0x84, 0x7f, 0xff, 0xff, 0xff, 0x01},
       BN_R_BAD_ENCODING},
      {"non-minimal leading ones", {0x02, 0x02, 0xff, 0x80}, BN_R_BAD_ENCODING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CBS cbs;
    CBS_init(&cbs, c.der.data(), c.der.size());
    BnPtr bn = make_bn({9});
    EXPECT_FALSE(BN_parse_asn1_unsigned(&cbs, bn.get()));
    EXPECT_EQ(take_error(), bn_error(c.reason));
  }
}

TEST_F(QizLcBnConvert, NegativeNumbersAreNotMarshalled) {
  CBB cbb;
  ASSERT_TRUE(CBB_init(&cbb, 0));
  // The sign is checked before the builder is touched, so the only error queued is the one
  // expected here.
  EXPECT_FALSE(BN_marshal_asn1(&cbb, make_bn({1}, true).get()));
  EXPECT_EQ(take_error(), bn_error(BN_R_NEGATIVE_NUMBER));
  CBB_cleanup(&cbb);
}

TEST_F(QizLcBnConvert, TextForms) {
  using Parser = int (*)(BIGNUM**, const char*);
  struct Case {
    const char* name;
    Parser parse;
    const char* text;
    // BN_asc2bn gives 1 for success, the other two give the number of characters used, sign
    // included.
    int result;
    Words value;  // when result is not 0
    bool negative;
    std::uint32_t error;
    bool null_output = false;  // only counts, makes no number
  };
  // The long hex case uses a sign and 34 digits, 35 characters, and stops at the z. The 21-digit
  // decimal is 10^20, or 5 * 2^64 + 0x6bc75e2d63100000; it is read as a chunk of 2 digits and one
  // of 19. A bare "0x" leaves an empty string for BN_hex2bn, which fails without queuing an error,
  // unlike a lone "-". Minus zero comes out with no sign.
  const Case cases[] = {
      {"asc hex negative", BN_asc2bn, "-0x10", 1, {16}, true, 0},
      {"asc bare prefix", BN_asc2bn, "0x", 0, {}, false, 0},
      {"asc bad hex digit", BN_asc2bn, "0xg", 0, {}, false, bn_error(BN_R_INVALID_INPUT)},
      {"asc minus zero", BN_asc2bn, "-0", 1, {}, false, 0},
      {"asc trailing letters", BN_asc2bn, "123abc", 1, {123}, false, 0},
      {"asc negative without output", BN_asc2bn, "-0x10", 1, {}, false, 0, true},
      {"hex over two words", BN_hex2bn, "-123456789abcdef0fedcba9876543210ffz", 35,
       {0xdcba9876543210ff, 0x3456789abcdef0fe, 0x12}, true, 0},
      {"dec twenty digits", BN_dec2bn, "12345678901234567890", 20, {12345678901234567890u},
       false, 0},
      {"dec twenty-one digits", BN_dec2bn, "100000000000000000000", 21,
       {0x6bc75e2d63100000, 5}, false, 0},
      {"dec sign only", BN_dec2bn, "-", 0, {}, false, bn_error(BN_R_INVALID_INPUT)},
      {"dec empty", BN_dec2bn, "", 0, {}, false, 0},
      {"dec null", BN_dec2bn, nullptr, 0, {}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BIGNUM* out = nullptr;
    EXPECT_EQ(c.parse(c.null_output ? nullptr : &out, c.text), c.result);
    EXPECT_EQ(take_error(), c.error);
    // With no result there must be no allocation left behind, and a counting call never sees the
    // address of out.
    if (c.result == 0 || c.null_output) {
      EXPECT_EQ(out, nullptr) << "a number made for a failed parse was kept";
      continue;
    }
    BnPtr owned(out);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(words_of(out), c.value);
    EXPECT_EQ(out->neg, c.negative ? 1 : 0);
  }
}

// Covers the two uses of the output pointer: null for counting, and a number the caller already
// owns, which is reused rather than replaced.
TEST_F(QizLcBnConvert, NullOutputCountsCharactersAndAFailedParseKeepsTheCallersNumber) {
  EXPECT_EQ(BN_hex2bn(nullptr, "-ff"), 3);
  EXPECT_EQ(BN_dec2bn(nullptr, "12x"), 2);
  BnPtr caller = make_bn({7});
  BIGNUM* out = caller.get();
  // After the sign and prefix the first character is q, so parsing fails before a digit is
  // decoded.
  EXPECT_FALSE(BN_asc2bn(&out, "-0xq"));
  EXPECT_EQ(out, caller.get());
  EXPECT_EQ(take_error(), bn_error(BN_R_INVALID_INPUT));
  // The same object now receives the new value: its old 7 is cleared first, not added to.
  ASSERT_EQ(BN_hex2bn(&out, "ab"), 2);
  EXPECT_EQ(out, caller.get());
  EXPECT_EQ(words_of(caller.get()), Words{0xab});
}

}  // namespace
