// Text read back from GMP's hexadecimal and decimal output, and DER round
// trips, for random numbers of up to 40 words.
#include <gmp.h>

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <qiz-lc/bn.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/bn_testing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/gmp_testing.hpp"

namespace {

using namespace qiz_lc_bn_testing;

// mpz_sizeinbase counts neither a minus sign nor the terminator, hence the 2 extra bytes. In base
// 10 it may also be one too big, so the string is cut at its terminator.
std::string text_of(const Mpz& z, int base) {
  std::string out(mpz_sizeinbase(z.get(), base) + 2, '\0');
  mpz_get_str(out.data(), base, z.get());
  out.resize(std::strlen(out.c_str()));
  return out;
}

TEST(QizLcBnConvertGmp, TextAndDerOfRandomNumbers) {
  std::mt19937_64 rng(119);
  for (int trial = 0; trial < 400; ++trial) {
    Words words(rng() % 41);
    for (auto& w : words) {
      // The random shift varies each word's bit length, so short top words and runs of zero bits
      // come up as well as full words.
      w = rng() >> (rng() % 64);
    }
    const bool negative = !words.empty() && (rng() & 1);
    const BnPtr want = make_bn(words, negative);
    qiz::lc::bn::bn_set_minimal_width(want.get());
    const Mpz z(want.get());
    for (const int base : {16, 10}) {
      const std::string text = text_of(z, base);
      SCOPED_TRACE(testing::Message() << "base " << base << ": " << text);
      BIGNUM* got = nullptr;
      const int used = base == 16 ? BN_hex2bn(&got, text.c_str()) : BN_dec2bn(&got, text.c_str());
      // Takes ownership before the checks, because a failing ASSERT returns from the test at once.
      BnPtr owned(got);
      EXPECT_EQ(used, static_cast<int>(text.size()));
      ASSERT_NE(got, nullptr);
      EXPECT_TRUE(trimmed_equals(got, z));
      BIGNUM* via_asc = nullptr;
      // GMP writes no prefix, and BN_asc2bn looks for one after the sign: "-ff" becomes "-0xff".
      const std::string prefixed = base == 16 ? (negative ? "-0x" + text.substr(1) : "0x" + text)
                                              : text;
      ASSERT_TRUE(BN_asc2bn(&via_asc, prefixed.c_str()));
      BnPtr owned_asc(via_asc);
      EXPECT_TRUE(trimmed_equals(via_asc, z));
    }
    // BN_marshal_asn1 refuses negative numbers, so only the others make the DER round trip.
    if (negative) {
      continue;
    }
    CBB cbb;
    ASSERT_TRUE(CBB_init(&cbb, 0));
    ASSERT_TRUE(BN_marshal_asn1(&cbb, want.get()));
    CBS cbs;
    // The span reads the builder's own buffer, so CBB_cleanup has to wait until parsing is done.
    CBS_init(&cbs, CBB_data(&cbb), CBB_len(&cbb));
    BnPtr parsed(BN_new());
    ASSERT_TRUE(BN_parse_asn1_unsigned(&cbs, parsed.get()));
    EXPECT_EQ(CBS_len(&cbs), 0u);
    EXPECT_EQ(BN_cmp(parsed.get(), want.get()), 0);
    CBB_cleanup(&cbb);
  }
}

}  // namespace
