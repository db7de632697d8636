// Private keys and signing against the published vectors: PKCS#1 v1.5
// signatures equal Wycheproof's, the size limit on RSA keys, ML-DSA keys
// from PKCS#8, the RSA scheme preference and the debug prints.
#include "crypto/bindings/signing.hpp"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "crypto/bindings/tests/pk_test_support.hpp"
#include "crypto/testing/wycheproof.hpp"

namespace kelvo::crypto::bindings {
namespace {

using pk_testing::cases_of;
using pk_testing::to_bytes;
using testing::Bytes;
using testing::load_wycheproof;
using testing::WycheproofTest;

// PKCS#1 v1.5 is deterministic: the signature must be the published one.
TEST(QizLcBindingsSigning, RsaPkcs1SignaturesEqualThePublishedOnes) {
  const auto tests = load_wycheproof("rsa_pkcs1_2048_sig_gen_test.json");
  ASSERT_TRUE(tests.has_value()) << tests.error();
  const std::pair<std::string, const RsaSigningScheme*> schemes[] = {{"SHA-256", &signing::kRsaPkcs1Sha256},
                                                                     {"SHA-384", &signing::kRsaPkcs1Sha384},
                                                                     {"SHA-512", &signing::kRsaPkcs1Sha512}};
  int signed_count = 0;
  for (const WycheproofTest& test : *tests) {
    for (const auto& [sha, scheme] : schemes) {
      if (!test.valid() || test.strings.at("sha") != sha) {
        continue;
      }
      SCOPED_TRACE(test.id);
      const auto key = RsaPrivateKey::from_pkcs8(test.bytes("privateKeyPkcs8"));
      ASSERT_TRUE(key.has_value()) << key.error();
      const auto signature = key->sign(*scheme, test.bytes("msg"));
      ASSERT_TRUE(signature.has_value());
      EXPECT_EQ(to_bytes(signature->bytes()), test.bytes("sig"));
      ++signed_count;
    }
  }
  EXPECT_EQ(signed_count, 24);
}

TEST(QizLcBindingsSigning, Rsa1024KeyIsTooSmallAndNoFamilyTakesIt) {
  const auto tests = load_wycheproof("rsa_pkcs1_1024_sig_gen_test.json");
  ASSERT_TRUE(tests.has_value()) << tests.error();
  const Bytes pkcs8 = tests->front().bytes("privateKeyPkcs8");
  EXPECT_EQ(RsaPrivateKey::from_pkcs8(pkcs8).error(), KeyError::kTooSmall);
  EXPECT_EQ(sign::load_private_key(PrivateKeyFormat::kPkcs8, pkcs8).error(), sign::kUnparsableKey);
}

TEST(QizLcBindingsSigning, MlDsa65KeyFromPkcs8SignsAndVerifies) {
  const auto tests = load_wycheproof("mldsa_65_sign_seed_test.json");
  ASSERT_TRUE(tests.has_value()) << tests.error();
  const WycheproofTest& test = tests->front();
  const auto key = sign::load_private_key(PrivateKeyFormat::kPkcs8, test.bytes("privateKeyPkcs8"));
  ASSERT_TRUE(key.has_value()) << key.error();
  const auto* ml_dsa = std::get_if<MlDsaPrivateKey>(key->get());
  ASSERT_NE(ml_dsa, nullptr);
  EXPECT_EQ(ml_dsa->id(), MlDsaId::kMlDsa65);
  EXPECT_EQ(to_bytes(ml_dsa->public_key()), test.bytes("publicKey"));
  const Bytes message = {'h', 'i'};
  const auto signature = ml_dsa->sign(message);
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(signature->bytes().size(), 3309u);
  EXPECT_TRUE(verification::kMlDsa65.verify(ml_dsa->public_key(), message, signature->bytes()).has_value());
  EXPECT_EQ(MlDsaPrivateKey::from_pkcs8(MlDsaId::kMlDsa44, test.bytes("privateKeyPkcs8")).error(),
            KeyError::kUnspecified);
}

TEST(QizLcBindingsSigning, RsaSchemePreferenceOverOfferedLists) {
  using namespace signing;
  struct Case {
    std::vector<const RsaSigningScheme*> offered;
    const RsaSigningScheme* chosen;
  };
  const Case cases[] = {
      {{&kRsaPkcs1Sha256, &kRsaPssSha256, &kRsaPkcs1Sha512}, &kRsaPssSha256},
      {{&kRsaPssSha256, &kRsaPssSha512, &kRsaPssSha384}, &kRsaPssSha512},
      {{&kRsaPkcs1Sha256, &kRsaPkcs1Sha384}, &kRsaPkcs1Sha384},
      {{&kRsaPkcs1Sha256}, &kRsaPkcs1Sha256},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign::choose_rsa_scheme(c.offered), c.chosen);
  }
  std::ostringstream out;
  out << kRsaPssSha256 << ' ' << kRsaPkcs1Sha512;
  EXPECT_EQ(out.str(), "{ RSA_PSS_SHA256 } { RSA_PKCS1_SHA512 }");
}

}  // namespace
}  // namespace kelvo::crypto::bindings
