// Published AES-GCM vectors through the AEAD interface, under the capability
// word of the run: NIST CAVP ciphers/AES/GCM/gcmEncryptExtIV{128,192,256}.rsp
// and gcmDecrypt{128,192,256}.rsp (IVs of 8 to 1024 bits, tags of 32 to 128
// bits, FAIL records), and Wycheproof's aes_gcm_test.json.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/cipher/tests/aead_helpers.hpp"
#include "crypto/testing/vector_files.hpp"
#include "crypto/testing/wycheproof.hpp"

namespace {

using kelvo::crypto::testing::aes_gcm_for_key;
using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::cipher_error;
using kelvo::crypto::testing::concat;
using kelvo::crypto::testing::load_vectors;
using kelvo::crypto::testing::load_wycheproof_aead;
using kelvo::crypto::testing::ScopedAead;
using kelvo::crypto::testing::VectorRecord;
using kelvo::crypto::testing::VectorSchema;

// PT and FAIL stand apart from the six common fields because a record that must fail carries no
// plaintext; the test reads PT only after ruling out FAIL.
const VectorSchema kCavpSchema{{"Count", "Key", "IV", "CT", "AAD", "Tag"}, {"PT"}, {"FAIL"}, {}};

// True for an empty buffer as well.
bool all_zero(const Bytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Opening must fail with 30/101 and leave only zeros in out.
void expect_refused_open(ScopedAead& aead, const Bytes& nonce, const Bytes& sealed, const Bytes& ad,
                         std::uint32_t reason) {
  // The non-zero fill and the length of 99 make the later checks meaningful: zeros can only be
  // there if the failed open wrote them.
  Bytes out(sealed.size(), 0xa5);
  std::size_t out_len = 99;
  // Empties the error queue first, so that the error read below comes from this open and not from
  // an earlier record.
  ERR_clear_error();
  EXPECT_EQ(EVP_AEAD_CTX_open(aead.get(), out.data(), &out_len, out.size(), nonce.data(), nonce.size(), sealed.data(),
                              sealed.size(), ad.data(), ad.size()),
            0);
  EXPECT_EQ(ERR_peek_last_error(), reason);
  EXPECT_EQ(out_len, 0u);
  // Covers the whole buffer, including the room beyond the plaintext that matches the tag's
  // length.
  EXPECT_TRUE(all_zero(out));
}

// The parameter is a file name without directory or extension.
class QizLcAesGcmCavp : public testing::TestWithParam<std::string> {};

TEST_P(QizLcAesGcmCavp, EveryRecord) {
  const auto records = load_vectors("ciphers/AES/GCM/" + GetParam() + ".rsp", kCavpSchema);
  ASSERT_TRUE(records.has_value()) << records.error();
  // An exact count, the same for each of the six files, so a truncated file or a parser that drops
  // records fails instead of passing with less coverage.
  ASSERT_EQ(records->size(), 7875u);
  for (const VectorRecord& record : *records) {
    SCOPED_TRACE("line " + std::to_string(record.line));
    const Bytes key = record.bytes("Key");
    const Bytes iv = record.bytes("IV");
    const Bytes ad = record.bytes("AAD");
    const Bytes sealed = concat(record.bytes("CT"), record.bytes("Tag"));
    ScopedAead aead;
    // Key and tag lengths differ between records, so each one gets its own context, with the tag
    // length taken from the record.
    ASSERT_TRUE(aead.init(aes_gcm_for_key(key.size()), key, record.bytes("Tag").size()));
    if (record.flag("FAIL")) {
      expect_refused_open(aead, iv, sealed, ad, cipher_error(CIPHER_R_BAD_DECRYPT));
      continue;
    }
    const Bytes plaintext = record.bytes("PT");
    // GCM is deterministic for a given key, IV and additional data, so records from the decrypt
    // files can be checked by sealing too.
    EXPECT_EQ(aead.seal(iv, plaintext, ad), sealed);
    EXPECT_EQ(aead.open(iv, sealed, ad), plaintext);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, QizLcAesGcmCavp,
                         testing::Values("gcmEncryptExtIV128", "gcmEncryptExtIV192", "gcmEncryptExtIV256",
                                         "gcmDecrypt128", "gcmDecrypt192", "gcmDecrypt256"));

TEST(QizLcAesGcmWycheproof, ValidCasesMatchAndInvalidOnesAreRefused) {
  const auto cases = load_wycheproof_aead("aes_gcm_test.json");
  ASSERT_TRUE(cases.has_value()) << cases.error();
  // Guards against cases being lost in loading, which the loop alone would not notice.
  ASSERT_EQ(cases->size(), 316u);
  for (const auto& c : *cases) {
    SCOPED_TRACE("tcId " + std::to_string(c.id) + " " + c.comment);
    ScopedAead aead;
    ASSERT_TRUE(aead.init(aes_gcm_for_key(c.key.size()), c.key, c.tag.size()));
    const Bytes sealed = concat(c.ct, c.tag);
    // A valid case must work in both directions, and the loop then skips the refusal checks below.
    if (c.valid) {
      EXPECT_EQ(aead.seal(c.iv, c.msg, c.aad), sealed);
      EXPECT_EQ(aead.open(c.iv, sealed, c.aad), c.msg);
      continue;
    }
    // Invalid: a wrong tag or ciphertext, or an empty nonce, which sealing
    // refuses as well.
    const std::uint32_t reason = cipher_error(c.iv.empty() ? CIPHER_R_INVALID_NONCE_SIZE : CIPHER_R_BAD_DECRYPT);
    expect_refused_open(aead, c.iv, sealed, c.aad, reason);
    // Sealing is tried only for the empty nonce. With a wrong tag or ciphertext the message itself
    // is still sealable, so a refusal could not be expected.
    if (c.iv.empty()) {
      EXPECT_EQ(aead.seal(c.iv, c.msg, c.aad), std::nullopt);
    }
  }
}

}  // namespace
