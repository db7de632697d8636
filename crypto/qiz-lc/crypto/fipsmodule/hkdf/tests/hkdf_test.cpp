// HKDF: the RFC 5869 cases in one call and as extract then expand, and every
// Wycheproof HKDF file.
#include <gtest/gtest.h>
#include <qiz-lc/digest.h>
#include <qiz-lc/err.h>
#include <qiz-lc/hkdf.h>

#include "crypto/testing/vector_files.hpp"
#include "crypto/testing/wycheproof.hpp"

namespace {

using namespace kelvo::crypto::testing;

// Checks HKDF against published answers from two sources. The first test runs each RFC record
// twice, through HKDF and then through HKDF_extract followed by HKDF_expand, so a fault in one
// half can be told apart from one in the combined call. The second runs the Wycheproof files and
// also checks how oversized requests are refused. Both loop over a table that pairs a file name
// with a digest getter, and the traces name the file and case of a failure.
TEST(QizLcHkdfKat, Rfc5869InOneCallAndInTwoSteps) {
  const DigestVectorFile files[] = {{"KDF/rfc-5869-HKDF-SHA256.txt", EVP_sha256, 3},
                                    {"KDF/rfc-5869-HKDF-SHA1.txt", EVP_sha1, 4}};
  for (const DigestVectorFile& file : files) {
    SCOPED_TRACE(file.path);
    const auto records =
        load_vectors(file.path, {{"COUNT", "Hash", "IKM", "salt", "info", "L", "PRK", "OKM"}, {}, {}, "COUNT"});
    ASSERT_TRUE(records.has_value()) << records.error();
    // The number of records is pinned, so a file that loads only in part fails here instead of
    // passing with fewer cases.
    ASSERT_EQ(records->size(), file.records);
    const EVP_MD* md = file.md();
    for (const VectorRecord& record : *records) {
      SCOPED_TRACE(record.number("COUNT"));
      const Bytes ikm = record.bytes("IKM");
      const Bytes salt = record.bytes("salt");
      const Bytes info = record.bytes("info");
      const Bytes okm = record.bytes("OKM");
      ASSERT_EQ(record.number("L"), okm.size());

      Bytes out(okm.size());
      ASSERT_EQ(HKDF(out.data(), out.size(), md, ikm.data(), ikm.size(), salt.data(), salt.size(), info.data(),
                     info.size()),
                1);
      EXPECT_EQ(out, okm);

      Bytes prk(EVP_MAX_MD_SIZE);
      std::size_t prk_len = 0;
      ASSERT_EQ(HKDF_extract(prk.data(), &prk_len, md, ikm.data(), ikm.size(), salt.data(), salt.size()), 1);
      // HKDF_extract reports the real PRK length, 32 bytes for SHA-256 and 20 for SHA-1. The
      // buffer is cut to it before it is compared and used as the expand key.
      prk.resize(prk_len);
      EXPECT_EQ(prk, record.bytes("PRK"));
      Bytes expanded(okm.size());
      ASSERT_EQ(HKDF_expand(expanded.data(), expanded.size(), md, prk.data(), prk.size(), info.data(), info.size()),
                1);
      EXPECT_EQ(expanded, okm);
    }
  }
}

// "invalid" cases ask for more than 255 blocks.
TEST(QizLcHkdfKat, WycheproofValidOutputsMatchInvalidSizesAreRefused) {
  const DigestVectorFile files[] = {{"hkdf_sha1_test.json", EVP_sha1},
                                    {"hkdf_sha256_test.json", EVP_sha256},
                                    {"hkdf_sha384_test.json", EVP_sha384},
                                    {"hkdf_sha512_test.json", EVP_sha512}};
  for (const DigestVectorFile& file : files) {
    SCOPED_TRACE(file.path);
    const auto tests = load_wycheproof(file.path);
    ASSERT_TRUE(tests.has_value()) << tests.error();
    for (const WycheproofTest& test : *tests) {
      SCOPED_TRACE(test.id);
      const Bytes ikm = test.bytes("ikm");
      const Bytes salt = test.bytes("salt");
      const Bytes info = test.bytes("info");
      Bytes out(test.number("size"));
      // Emptied before each call, so the error peeked at below can only come from this one.
      ERR_clear_error();
      const int result = HKDF(out.data(), out.size(), file.md(), ikm.data(), ikm.size(), salt.data(), salt.size(),
                              info.data(), info.size());
      if (test.valid()) {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(out, test.bytes("okm"));
      } else {
        // For SHA-1 the limit is 255 * 20 = 5100 bytes, so a size of 5101 must land here.
        EXPECT_EQ(result, 0);
        EXPECT_EQ(ERR_peek_last_error(), ERR_PACK(ERR_LIB_HKDF, HKDF_R_OUTPUT_TOO_LARGE));
      }
    }
  }
  // A refused last case would otherwise leave its error queued for later tests.
  ERR_clear_error();
}

}  // namespace
