// Signatures and OAEP ciphertexts exchanged with Botan both ways over one
// PKCS #8 key: ours through DigestSign, DigestVerify and the encrypt and
// decrypt slots, Botan's through PK_Signer, PK_Verifier, PK_Encryptor_EME and
// PK_Decryptor_EME.
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <botan/auto_rng.h>
#include <botan/data_src.h>
#include <botan/exceptn.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <gtest/gtest.h>
#include <qiz-lc/rsa.h>

#include "crypto/qiz-lc/crypto/fipsmodule/evp/tests/evp_testing.hpp"
#include "crypto/testing/vector_files.hpp"

namespace qiz::lc::evp_testing {
namespace {

// Checks that two RSA implementations agree on one 1024-bit key, each producing what the other
// must accept or refuse. Both libraries parse the same DER bytes separately, so they share no key
// object. The signature tests run for each row of kSchemes, which pairs Botan's scheme string with
// our padding constant, and prepare applies that constant to a digest context. The OAEP test
// stands apart from the fixture and builds its own keys and contexts. Each direction also has a
// refusal: a flipped bit, a changed message or another label.
const char kKeyFile[] = "asymmetric/DER_Serialization/unenc-rsa-pkcs8.der";

// A file that cannot be opened gives empty bytes, because the iterator over a failed stream equals
// the end iterator at once. The callers' assertions on the parsed key are what report it.
Bytes key_der() {
  std::ifstream in(kelvo::crypto::testing::vectors_root() / kKeyFile, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The Botan string and prepare must fix the same hash, mask function and salt length. The salt of
// 32 is written in both places, so a row with another salt needs prepare changed too.
struct Scheme {
  const char* name;
  const char* botan;
  int padding;
};

void PrintTo(const Scheme& scheme, std::ostream* out) { *out << scheme.name; }

const Scheme kSchemes[] = {
    {"Pkcs1Sha256", "EMSA3(SHA-256)", RSA_PKCS1_PADDING},
    {"PssSha256Salt32", "PSSR(SHA-256,MGF1,32)", RSA_PKCS1_PSS_PADDING},
};

// DigestSign or DigestVerify with SHA-256 under the scheme's padding (PSS
// with a 32-byte salt); the context is ready for the final call.
bool prepare(EVP_MD_CTX* md_ctx, EVP_PKEY* key, const Scheme& scheme, bool signing) {
  EVP_PKEY_CTX* pctx = nullptr;
  const int ready = signing ? EVP_DigestSignInit(md_ctx, &pctx, EVP_sha256(), nullptr, key)
                            : EVP_DigestVerifyInit(md_ctx, &pctx, EVP_sha256(), nullptr, key);
  // Padding comes first because the salt control is refused while the padding is still PKCS #1
  // v1.5. For the same reason the salt is set only for PSS.
  return ready == 1 && EVP_PKEY_CTX_set_rsa_padding(pctx, scheme.padding) == 1 &&
         (scheme.padding != RSA_PKCS1_PSS_PADDING || EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1);
}

class QizLcEvpRsaBotan : public ::testing::TestWithParam<Scheme> {
 protected:
  void SetUp() override {
    const Bytes der = key_der();
    ours_ = parse_private_key(der);
    ASSERT_TRUE(ours_);
    Botan::DataSource_Memory source(der.data(), der.size());
    botan_ = Botan::PKCS8::load_key(source);
    ASSERT_TRUE(botan_);
  }

  UniquePkey ours_;
  std::unique_ptr<Botan::Private_Key> botan_;
  Botan::AutoSeeded_RNG rng_;
  const Bytes message_ = to_bytes("signed on one side, checked on the other");
};

TEST_P(QizLcEvpRsaBotan, OursSignsBotanVerifies) {
  ScopedMdCtx md_ctx;
  ASSERT_TRUE(prepare(md_ctx.get(), ours_.get(), GetParam(), true));
  // A signature is as long as the modulus: 1024 / 8 = 128 bytes. The call below takes len as the
  // buffer's capacity and leaves the written length in it.
  Bytes sig(128);
  size_t len = sig.size();
  ASSERT_EQ(EVP_DigestSign(md_ctx.get(), sig.data(), &len, message_.data(), message_.size()), 1);
  ASSERT_EQ(len, 128u);
  Botan::PK_Verifier verifier(*botan_, GetParam().botan);
  EXPECT_TRUE(verifier.verify_message(message_.data(), message_.size(), sig.data(), sig.size()));
  // Flipping one bit keeps the length at 128, so the refusal comes from the signature's value and
  // not from its size.
  sig[5] ^= 1;
  EXPECT_FALSE(verifier.verify_message(message_.data(), message_.size(), sig.data(), sig.size()));
}

TEST_P(QizLcEvpRsaBotan, BotanSignsOursVerifies) {
  Botan::PK_Signer signer(*botan_, rng_, GetParam().botan);
  const auto sig = signer.sign_message(message_.data(), message_.size(), rng_);
  ScopedMdCtx md_ctx;
  ASSERT_TRUE(prepare(md_ctx.get(), ours_.get(), GetParam(), false));
  EXPECT_EQ(EVP_DigestVerify(md_ctx.get(), sig.data(), sig.size(), message_.data(), message_.size()), 1);
  // The second check gets a fresh context, prepared the same way, so nothing carries over from the
  // verification above.
  ScopedMdCtx other;
  ASSERT_TRUE(prepare(other.get(), ours_.get(), GetParam(), false));
  // Only the last character differs and the length is unchanged.
  const Bytes changed = to_bytes("signed on one side, checked on the othe!");
  EXPECT_EQ(EVP_DigestVerify(other.get(), sig.data(), sig.size(), changed.data(), changed.size()), 0);
  // The expected failure may leave entries in the thread's error queue, where a later test that
  // peeks at it would find them.
  ERR_clear_error();
}

// OAEP over SHA-256 with the label "kelvo"; a ciphertext under another label
// is refused on either side.
TEST(QizLcEvpRsaBotanOaep, LabelledCiphertextsDecryptBothWays) {
  const Bytes der = key_der();
  const UniquePkey ours = parse_private_key(der);
  ASSERT_TRUE(ours);
  Botan::DataSource_Memory source(der.data(), der.size());
  const std::unique_ptr<Botan::Private_Key> botan = Botan::PKCS8::load_key(source);
  ASSERT_TRUE(botan);
  Botan::AutoSeeded_RNG rng;
  // These 39 bytes fit: OAEP with SHA-256 in a 128-byte modulus holds at most 128 - 2 * 32 - 2 =
  // 62.
  const Bytes message = to_bytes("sealed on one side, opened on the other");
  const char kBotanOaep[] = "OAEP(SHA-256,MGF1,kelvo)";

  const UniquePkeyCtx encrypter = rsa_oaep_context(ours.get(), EVP_PKEY_OP_ENCRYPT, "kelvo");
  ASSERT_TRUE(encrypter);
  const Bytes ours_sealed = run_slot(encrypter->pmeth->encrypt, encrypter.get(), message);
  ASSERT_EQ(ours_sealed.size(), 128u);
  Botan::PK_Decryptor_EME botan_decryptor(*botan, rng, kBotanOaep);
  const auto opened = botan_decryptor.decrypt(ours_sealed);
  EXPECT_EQ(Bytes(opened.begin(), opened.end()), message);
  // The label's hash is part of the padded block, so a wrong label shows only after the RSA
  // operation, when the padding is checked.
  Botan::PK_Decryptor_EME other_label(*botan, rng, "OAEP(SHA-256,MGF1,other)");
  EXPECT_THROW(other_label.decrypt(ours_sealed), Botan::Exception);

  Botan::PK_Encryptor_EME botan_encryptor(*botan, rng, kBotanOaep);
  const auto botan_sealed = botan_encryptor.encrypt(message, rng);
  const UniquePkeyCtx decrypter = rsa_oaep_context(ours.get(), EVP_PKEY_OP_DECRYPT, "kelvo");
  ASSERT_TRUE(decrypter);
  EXPECT_EQ(run_slot(decrypter->pmeth->decrypt, decrypter.get(), Bytes(botan_sealed.begin(), botan_sealed.end())),
            message);
  const UniquePkeyCtx wrong = rsa_oaep_context(ours.get(), EVP_PKEY_OP_DECRYPT, "other");
  ASSERT_TRUE(wrong);
  // The message is not empty, so an empty result cannot be mistaken for a successful decryption.
  EXPECT_TRUE(run_slot(wrong->pmeth->decrypt, wrong.get(), Bytes(botan_sealed.begin(), botan_sealed.end())).empty());
  ERR_clear_error();
}

// GoogleTest takes letters, digits and underscores in these suffixes, so each name in kSchemes
// must keep to them and be unique.
INSTANTIATE_TEST_SUITE_P(QizLcEvpRsa, QizLcEvpRsaBotan, ::testing::ValuesIn(kSchemes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qiz::lc::evp_testing
