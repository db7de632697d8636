// DSA and DH keys against Botan: DSA keys cross in their RFC 3279 and PKCS #8
// encodings and each side's signatures verify on the other; DH agreement
// with a Botan key on the same group gives both sides one secret.
#include <algorithm>
#include <memory>
#include <vector>

#include <botan/auto_rng.h>
#include <botan/bigint.h>
#include <botan/dh.h>
#include <botan/dl_group.h>
#include <botan/dsa.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <botan/x509_key.h>
#include <gtest/gtest.h>
#include <qiz-lc/bn.h>
#include <qiz-lc/dh.h>

#include "crypto/qiz-lc/crypto/fipsmodule/dh/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/evp/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/evp/tests/evp_testing.hpp"

namespace qiz::lc::evp_testing {
namespace {

const Bytes kMessage = to_bytes("pod sandbox");

Bytes from_vector(const std::vector<uint8_t>& v) { return Bytes(v.begin(), v.end()); }

BIGNUM* to_bn(const Botan::BigInt& value) {
  const std::vector<uint8_t> bytes = Botan::BigInt::encode(value);
  return BN_bin2bn(bytes.data(), bytes.size(), nullptr);
}

TEST(QizLcEvpDsaBotan, KeysAndSignaturesCrossBothWays) {
  Botan::AutoSeeded_RNG rng;
  const Botan::DSA_PrivateKey theirs(rng, Botan::DL_Group("dsa/botan/2048"));
  const UniquePkey their_public = parse_public_key(from_vector(Botan::X509::BER_encode(theirs)));
  const Botan::secure_vector<uint8_t> pkcs8 = Botan::PKCS8::BER_encode(theirs);
  const UniquePkey their_private = parse_private_key(Bytes(pkcs8.begin(), pkcs8.end()));
  ASSERT_TRUE(their_public);
  ASSERT_TRUE(their_private);
  EXPECT_EQ(their_private->ameth->pub_cmp(their_private.get(), their_public.get()), 1);

  Botan::PK_Signer signer(theirs, rng, "EMSA1(SHA-256)", Botan::DER_SEQUENCE);
  const Bytes their_sig = from_vector(signer.sign_message(kMessage, rng));
  EXPECT_TRUE(digest_verify(their_public.get(), EVP_sha256(), their_sig, kMessage));

  // A key of ours on Botan's parameters, read back by Botan.
  const UniquePkeyCtx ctx(EVP_PKEY_CTX_new(their_public.get(), nullptr));
  EVP_PKEY* generated = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_keygen(ctx.get(), &generated), 1);
  const UniquePkey ours(generated);
  const Bytes spki = encode_with(&EVP_PKEY_ASN1_METHOD::pub_encode, ours.get());
  const std::unique_ptr<Botan::Public_Key> ours_in_botan(
      Botan::X509::load_key(std::vector<uint8_t>(spki.begin(), spki.end())));
  ASSERT_TRUE(ours_in_botan);
  Botan::PK_Verifier verifier(*ours_in_botan, "EMSA1(SHA-256)", Botan::DER_SEQUENCE);
  const Bytes our_sig = digest_sign(ours.get(), EVP_sha256(), kMessage);
  EXPECT_TRUE(verifier.verify_message(kMessage.data(), kMessage.size(), our_sig.data(), our_sig.size()));
}

// A DH key of the group's p and g with the given public value, or only the
// parameters.
UniquePkey dh_key(const Botan::DL_Group& group, const Botan::BigInt* public_value) {
  DH* dh = DH_new();
  UniquePkey pkey(EVP_PKEY_new());
  if (dh == nullptr || !DH_set0_pqg(dh, to_bn(group.get_p()), nullptr, to_bn(group.get_g())) ||
      !EVP_PKEY_assign(pkey.get(), EVP_PKEY_DH, dh)) {
    DH_free(dh);
    return nullptr;
  }
  if (public_value != nullptr) {
    dh->pub_key = to_bn(*public_value);
  }
  return pkey;
}

TEST(QizLcEvpDhBotan, AgreementGivesBothSidesOneSecret) {
  Botan::AutoSeeded_RNG rng;
  const Botan::DL_Group group("modp/ietf/2048");
  const Botan::DH_PrivateKey theirs(rng, group);
  const UniquePkey params = dh_key(group, nullptr);
  const Botan::BigInt their_value = theirs.get_y();
  const UniquePkey their_public = dh_key(group, &their_value);
  ASSERT_TRUE(params && their_public);

  const UniquePkeyCtx keygen(EVP_PKEY_CTX_new(params.get(), nullptr));
  EVP_PKEY* generated = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen_init(keygen.get()), 1);
  ASSERT_EQ(EVP_PKEY_keygen(keygen.get(), &generated), 1);
  const UniquePkey ours(generated);

  const UniquePkeyCtx ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx.get(), their_public.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1), 1);
  Bytes secret(256);
  size_t len = secret.size();
  ASSERT_EQ(EVP_PKEY_derive(ctx.get(), secret.data(), &len), 1);
  ASSERT_EQ(len, 256u);

  Bytes our_value(256);
  ASSERT_TRUE(
      BN_bn2bin_padded(our_value.data(), our_value.size(), DH_get0_pub_key(static_cast<const DH*>(ours->pkey))));
  Botan::PK_Key_Agreement agreement(theirs, rng, "Raw");
  const Botan::SymmetricKey derived = agreement.derive_key(0, our_value.data(), our_value.size());
  Bytes expected(256 - std::min<size_t>(derived.size(), 256), 0);
  expected.insert(expected.end(), derived.begin(), derived.end());
  EXPECT_EQ(secret, expected);
}

}  // namespace
}  // namespace qiz::lc::evp_testing
