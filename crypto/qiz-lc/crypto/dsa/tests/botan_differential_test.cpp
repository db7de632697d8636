// DSA signatures and DH shared secrets against Botan's, both ways: DSA on
// Botan's 2048/256 group with EMSA1(SHA-256), DH on RFC 7919's ffdhe2048.
#include <memory>
#include <vector>

#include <botan/auto_rng.h>
#include <botan/bigint.h>
#include <botan/dh.h>
#include <botan/dl_group.h>
#include <botan/dsa.h>
#include <botan/pubkey.h>
#include <gtest/gtest.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/dh.h>
#include <qiz-lc/digest.h>
#include <qiz-lc/dsa.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/dsa/internal.hpp"
#include "crypto/qiz-lc/crypto/dsa/tests/dsa_testing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/dh/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/dh/tests/ff_testing.hpp"
#include "crypto/testing/hex.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using qiz_lc_dsa_testing::DsaPtr;
using qiz_lc_dsa_testing::DsaSigPtr;
using qiz_lc_ff_testing::BnPtr;
using qiz_lc_ff_testing::DhPtr;

// Encodes to big-endian bytes and reads them into a newly allocated BIGNUM, which the caller must
// own or hand to a field or a set0 call.
BIGNUM* to_bn(const Botan::BigInt& value) {
  const std::vector<uint8_t> bytes = Botan::BigInt::encode(value);
  return BN_bin2bn(bytes.data(), bytes.size(), nullptr);
}

const Bytes kMessage = {'d', 'i', 'f', 'f', 'e', 'r', 'e', 'n', 't', 'i', 'a', 'l'};

Bytes sha256(const Bytes& message) {
  Bytes out(32);
  EXPECT_TRUE(EVP_Digest(message.data(), message.size(), out.data(), nullptr, EVP_sha256(), nullptr));
  return out;
}

// CBB_finish hands over a heap buffer, which is copied out and then released with OPENSSL_free.
Bytes der_of(const DSA_SIG* sig) {
  CBB cbb;
  uint8_t* der = nullptr;
  size_t len = 0;
  EXPECT_TRUE(CBB_init(&cbb, 0) && DSA_SIG_marshal(&cbb, sig) && CBB_finish(&cbb, &der, &len));
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// Both libraries hold the same key pair. Botan hashes the message itself under EMSA1(SHA-256),
// while DSA_do_sign and DSA_do_verify take the digest; DER_SEQUENCE makes Botan use the encoding
// that DSA_SIG_marshal writes.
TEST(QizLcDsaBotan, SignaturesVerifyBothWays) {
  Botan::AutoSeeded_RNG rng;
  const Botan::DL_Group group("dsa/botan/2048");
  const Botan::DSA_PrivateKey botan_key(rng, group);
  DsaPtr dsa(DSA_new());
  dsa->p = to_bn(group.get_p());
  dsa->q = to_bn(group.get_q());
  dsa->g = to_bn(group.get_g());
  dsa->priv_key = to_bn(botan_key.get_x());
  dsa->pub_key = to_bn(botan_key.get_y());
  // With a 256-bit q the 32-byte digest is used whole, so truncation plays no part.
  ASSERT_EQ(BN_num_bits(dsa->q), 256u);
  const Bytes digest = sha256(kMessage);

  DsaSigPtr ours(DSA_do_sign(digest.data(), digest.size(), dsa.get()));
  ASSERT_NE(ours, nullptr);
  Botan::PK_Verifier verifier(botan_key, "EMSA1(SHA-256)", Botan::DER_SEQUENCE);
  EXPECT_TRUE(verifier.verify_message(kMessage, der_of(ours.get())));

  Botan::PK_Signer signer(botan_key, rng, "EMSA1(SHA-256)", Botan::DER_SEQUENCE);
  const std::vector<uint8_t> theirs = signer.sign_message(kMessage, rng);
  CBS cbs;
  CBS_init(&cbs, theirs.data(), theirs.size());
  DsaSigPtr parsed(DSA_SIG_parse(&cbs));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(CBS_len(&cbs), 0u);
  EXPECT_EQ(DSA_do_verify(digest.data(), digest.size(), parsed.get(), dsa.get()), 1);
}

// Each side combines its own private key with the other's public value and must reach the same
// bytes.
TEST(QizLcDhBotan, SharedSecretsAgree) {
  Botan::AutoSeeded_RNG rng;
  const Botan::DL_Group group("ffdhe/ietf/2048");
  const Botan::DH_PrivateKey botan_key(rng, group);
  DhPtr dh(DH_new());
  // On success dh owns the numbers passed in; q is left out.
  ASSERT_TRUE(DH_set0_pqg(dh.get(), to_bn(group.get_p()), nullptr, to_bn(group.get_g())));
  // Limits the generated exponent to 256 bits, which the check after generation confirms.
  dh->priv_length = 256;
  ASSERT_TRUE(DH_generate_key(dh.get()));
  EXPECT_LE(BN_num_bits(dh->priv_key), 256u);

  BnPtr botan_public(to_bn(botan_key.get_y()));
  Bytes ours(static_cast<std::size_t>(DH_size(dh.get())));
  // The padded form writes DH_size bytes, leading zeros included, so the length is fixed: 2048
  // bits give 256 bytes.
  ASSERT_EQ(DH_compute_key_padded(ours.data(), botan_public.get(), dh.get()), DH_size(dh.get()));

  Bytes our_public(ours.size());
  ASSERT_TRUE(BN_bn2bin_padded(our_public.data(), our_public.size(), DH_get0_pub_key(dh.get())));
  // "Raw" applies no key derivation, so the plain shared secret can be compared byte for byte.
  Botan::PK_Key_Agreement agreement(botan_key, rng, "Raw");
  const Botan::SymmetricKey theirs = agreement.derive_key(0, our_public);
  EXPECT_EQ(Bytes(theirs.begin(), theirs.end()), ours);
}

}  // namespace
