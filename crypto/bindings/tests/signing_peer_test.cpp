// Private keys made by GnuTLS's certtool, once per run, in each document
// form the TLS client is given; signatures checked by Botan and Botan's
// signatures checked by the verification records.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <botan/auto_rng.h>
#include <botan/data_src.h>
#include <botan/pk_keys.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <botan/rsa.h>
#include <gtest/gtest.h>

#include "crypto/bindings/signing.hpp"
#include "crypto/bindings/tests/pk_test_support.hpp"
#include "crypto/testing/hex.hpp"

namespace kelvo::crypto::bindings {
namespace {

using pk_testing::to_bytes;
using testing::Bytes;

class QizLcBindingsSigningPeer : public ::testing::Test {
 protected:
  // name -> DER document
  static inline std::map<std::string, Bytes> keys;

  static void SetUpTestSuite() {
    char dir_template[] = "/tmp/bindings-keys-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::filesystem::path dir = dir_template;
    const auto run = [&](const std::string& name, const std::string& arguments) {
      const std::string command =
          "certtool " + arguments + " --outder --outfile='" + (dir / name).string() + "' >/dev/null 2>&1";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
      std::ifstream in(dir / name, std::ios::binary);
      keys[name] = Bytes(std::istreambuf_iterator<char>(in), {});
    };
    const auto generate = [&](const std::string& name, const std::string& type) {
      run(name, "--generate-privkey --key-type=" + type);
    };
    // An empty password gives an unencrypted PKCS#8 document.
    const auto to_pkcs8 = [&](const std::string& from, const std::string& name, const std::string& password) {
      run(name, "--to-p8 --password='" + password + "' --inder --load-privkey='" + (dir / from).string() + "'");
    };
    generate("rsa2048.pkcs1", "rsa --bits=2048");
    to_pkcs8("rsa2048.pkcs1", "rsa2048.pkcs8", "");
    to_pkcs8("rsa2048.pkcs1", "rsa2048.encrypted", "secret");
    run("rsapss.pkcs8", "--generate-privkey --key-type=rsa-pss --bits=2048 --pkcs8 --password=''");
    generate("p256.sec1", "ecdsa --curve=secp256r1");
    generate("p384.sec1", "ecdsa --curve=secp384r1");
    to_pkcs8("p384.sec1", "p384.pkcs8", "");
    generate("p521.sec1", "ecdsa --curve=secp521r1");
    run("ed25519.pkcs8", "--generate-privkey --key-type=ed25519 --pkcs8 --password=''");
    std::filesystem::remove_all(dir);
  }

  static std::unique_ptr<Botan::Private_Key> botan_key(const std::string& pkcs8) {
    Botan::DataSource_Memory source(keys.at(pkcs8));
    return Botan::PKCS8::load_key(source);
  }
};

// The loaded key as its family, sharing ownership with the loaded key.
template <typename Key>
std::shared_ptr<const Key> holds(const std::expected<std::shared_ptr<const SigningKey>, std::string>& loaded) {
  EXPECT_TRUE(loaded.has_value()) << loaded.error();
  const Key* key = loaded.has_value() ? std::get_if<Key>(loaded->get()) : nullptr;
  if (key == nullptr) {
    ADD_FAILURE() << "another key family";
    std::abort();
  }
  return std::shared_ptr<const Key>(*loaded, key);
}

TEST_F(QizLcBindingsSigningPeer, RsaKeyLoadsAlikeFromPkcs1AndPkcs8) {
  const auto pkcs1 = holds<RsaPrivateKey>(sign::load_private_key(PrivateKeyFormat::kPkcs1, keys.at("rsa2048.pkcs1")));
  const auto pkcs8 = holds<RsaPrivateKey>(sign::load_private_key(PrivateKeyFormat::kPkcs8, keys.at("rsa2048.pkcs8")));
  EXPECT_EQ(to_bytes(pkcs1->public_key()), to_bytes(pkcs8->public_key()));
  EXPECT_EQ(to_bytes(pkcs1->modulus()), to_bytes(pkcs8->modulus()));
  EXPECT_EQ(to_bytes(pkcs1->exponent()), to_bytes(pkcs8->exponent()));
  ASSERT_EQ(pkcs1->modulus().size(), 256u);
  EXPECT_NE(pkcs1->modulus()[0], 0);
  EXPECT_EQ(to_bytes(pkcs1->exponent()), (Bytes{1, 0, 1}));
}

TEST_F(QizLcBindingsSigningPeer, DocumentsOfEachLabel) {
  struct Case {
    const char* key;
    PrivateKeyFormat format;
    std::size_t family;  // index in SigningKey; npos: refused
  };
  constexpr std::size_t kRefused = std::variant_npos;
  const auto truncated = [](Bytes der) {
    der.resize(der.size() - 1);
    return der;
  };
  keys["rsa2048.truncated"] = truncated(keys.at("rsa2048.pkcs1"));
  keys["p384.truncated"] = truncated(keys.at("p384.sec1"));
  const Case cases[] = {
      {"rsa2048.pkcs1", PrivateKeyFormat::kPkcs1, 0},
      {"rsa2048.pkcs8", PrivateKeyFormat::kPkcs8, 0},
      {"p384.sec1", PrivateKeyFormat::kSec1, 1},
      {"p384.pkcs8", PrivateKeyFormat::kSec1, 1},  // labelled SEC1, read as PKCS#8
      {"p384.pkcs8", PrivateKeyFormat::kPkcs8, 1},
      {"p521.sec1", PrivateKeyFormat::kSec1, 1},
      {"ed25519.pkcs8", PrivateKeyFormat::kPkcs8, 2},
      {"rsapss.pkcs8", PrivateKeyFormat::kPkcs8, kRefused},
      {"rsa2048.encrypted", PrivateKeyFormat::kPkcs8, kRefused},
      {"rsa2048.truncated", PrivateKeyFormat::kPkcs1, kRefused},
      {"p384.truncated", PrivateKeyFormat::kSec1, kRefused},
      {"p384.sec1", PrivateKeyFormat::kPkcs1, kRefused},
      {"rsa2048.pkcs1", PrivateKeyFormat::kSec1, kRefused},
      {"ed25519.pkcs8", PrivateKeyFormat::kSec1, kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " as " + std::to_string(static_cast<int>(c.format)));
    const auto loaded = sign::load_private_key(c.format, keys.at(c.key));
    if (c.family == kRefused) {
      EXPECT_EQ(loaded.error(), sign::kUnparsableKey);
    } else {
      ASSERT_TRUE(loaded.has_value()) << loaded.error();
      EXPECT_EQ((*loaded)->index(), c.family);
    }
  }
  EXPECT_EQ(&holds<EcdsaPrivateKey>(sign::load_private_key(PrivateKeyFormat::kSec1, keys.at("p384.sec1")))->algorithm(),
            &verification::kEcdsaP384Sha384Asn1);
  EXPECT_FALSE(EcdsaPrivateKey::from_sec1(verification::kEcdsaP256Sha256Asn1, keys.at("p384.sec1")).has_value());
  EXPECT_EQ(EcdsaPrivateKey::from_pkcs8(verification::kEcdsaP256Sha256Asn1, keys.at("p384.pkcs8")).error(),
            KeyError::kWrongAlgorithm);
  EXPECT_EQ(RsaPrivateKey::from_pkcs8(keys.at("rsapss.pkcs8")).error(), KeyError::kWrongAlgorithm);
  EXPECT_EQ(RsaPrivateKey::from_pkcs1(keys.at("rsa2048.truncated")).error(), KeyError::kInvalidEncoding);
  EXPECT_EQ(Ed25519PrivateKey::from_pkcs8(keys.at("p384.pkcs8")).error(), KeyError::kWrongAlgorithm);
}

TEST_F(QizLcBindingsSigningPeer, BotanVerifiesOurSignatures) {
  const Bytes message = {'t', 'l', 's'};
  const auto rsa = RsaPrivateKey::from_pkcs8(keys.at("rsa2048.pkcs8"));
  ASSERT_TRUE(rsa.has_value());
  const Botan::RSA_PublicKey botan_rsa(Botan::AlgorithmIdentifier(), to_bytes(rsa->public_key()));
  struct RsaCase {
    const RsaSigningScheme* scheme;
    const char* botan_padding;
  };
  for (const RsaCase c : {RsaCase{&signing::kRsaPssSha256, "EMSA4(SHA-256,MGF1,32)"},
                          RsaCase{&signing::kRsaPssSha512, "EMSA4(SHA-512,MGF1,64)"},
                          RsaCase{&signing::kRsaPkcs1Sha384, "EMSA3(SHA-384)"}}) {
    SCOPED_TRACE(c.botan_padding);
    const auto signature = rsa->sign(*c.scheme, message);
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(signature->bytes().size(), 256u);
    Botan::PK_Verifier verifier(botan_rsa, c.botan_padding);
    EXPECT_TRUE(verifier.verify_message(message, to_bytes(signature->bytes())));
  }

  const auto p384 = EcdsaPrivateKey::from_sec1(verification::kEcdsaP384Sha384Asn1, keys.at("p384.sec1"));
  ASSERT_TRUE(p384.has_value());
  const auto ecdsa_signature = p384->sign(message);
  ASSERT_TRUE(ecdsa_signature.has_value());
  const auto botan_p384 = botan_key("p384.pkcs8");
  Botan::PK_Verifier ecdsa_verifier(*botan_p384, "EMSA1(SHA-384)", Botan::DER_SEQUENCE);
  EXPECT_TRUE(ecdsa_verifier.verify_message(message, to_bytes(ecdsa_signature->bytes())));

  const auto ed25519 = Ed25519PrivateKey::from_pkcs8(keys.at("ed25519.pkcs8"));
  ASSERT_TRUE(ed25519.has_value());
  const SignatureValue ed_signature = ed25519->sign(message);
  EXPECT_EQ(ed_signature.bytes().size(), 64u);
  const auto botan_ed = botan_key("ed25519.pkcs8");
  EXPECT_EQ(to_bytes(ed25519->public_key()), botan_ed->public_key_bits());
  Botan::PK_Verifier ed_verifier(*botan_ed, "Pure");
  EXPECT_TRUE(ed_verifier.verify_message(message, to_bytes(ed_signature.bytes())));
}

TEST_F(QizLcBindingsSigningPeer, RecordsVerifyBotanSignatures) {
  Botan::AutoSeeded_RNG rng;
  const Bytes message = {'c', 'e', 'r', 't'};
  const auto sign_with_botan = [&](const std::string& key, const char* padding, Botan::Signature_Format format) {
    const auto private_key = botan_key(key);  // the signer keeps a reference
    Botan::PK_Signer signer(*private_key, rng, padding, format);
    return signer.sign_message(message, rng);
  };
  const auto rsa = RsaPrivateKey::from_pkcs8(keys.at("rsa2048.pkcs8"));
  const auto p384 = EcdsaPrivateKey::from_pkcs8(verification::kEcdsaP384Sha384Asn1, keys.at("p384.pkcs8"));
  const auto ed25519 = Ed25519PrivateKey::from_pkcs8(keys.at("ed25519.pkcs8"));
  ASSERT_TRUE(rsa.has_value() && p384.has_value() && ed25519.has_value());

  const auto pss = sign_with_botan("rsa2048.pkcs8", "EMSA4(SHA-256,MGF1,32)", Botan::IEEE_1363);
  EXPECT_TRUE(verification::kRsaPss2048_8192Sha256.verify(rsa->public_key(), message, pss).has_value());
  EXPECT_FALSE(verification::kRsaPkcs1_2048_8192Sha256.verify(rsa->public_key(), message, pss).has_value());
  const auto der = sign_with_botan("p384.pkcs8", "EMSA1(SHA-384)", Botan::DER_SEQUENCE);
  EXPECT_TRUE(verification::kEcdsaP384Sha384Asn1.verify(p384->public_key(), message, der).has_value());
  const auto fixed = sign_with_botan("p384.pkcs8", "EMSA1(SHA-384)", Botan::IEEE_1363);
  EXPECT_TRUE(verification::kEcdsaP384Sha384Fixed.verify(p384->public_key(), message, fixed).has_value());
  const auto ed = sign_with_botan("ed25519.pkcs8", "Pure", Botan::IEEE_1363);
  EXPECT_TRUE(verification::kEd25519.verify(ed25519->public_key(), message, ed).has_value());
}

// About one signature in 128 has r or s below 2^248; sign until both kinds
// have turned up and check every fixed signature against the record.
TEST_F(QizLcBindingsSigningPeer, FixedP256SignaturesKeepTheirLengthWithLeadingZeros) {
  const auto key = EcdsaPrivateKey::from_sec1(verification::kEcdsaP256Sha256Fixed, keys.at("p256.sec1"));
  ASSERT_TRUE(key.has_value());
  bool r_short = false;
  bool s_short = false;
  for (int i = 0; i < 5000 && !(r_short && s_short); ++i) {
    const Bytes message = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
    const auto signature = key->sign(message);
    ASSERT_TRUE(signature.has_value());
    ASSERT_EQ(signature->bytes().size(), 64u);
    const bool r_zero = signature->bytes()[0] == 0;
    const bool s_zero = signature->bytes()[32] == 0;
    if (r_zero || s_zero) {
      EXPECT_TRUE(
          verification::kEcdsaP256Sha256Fixed.verify(key->public_key(), message, signature->bytes()).has_value());
    }
    r_short = r_short || r_zero;
    s_short = s_short || s_zero;
  }
  EXPECT_TRUE(r_short && s_short);
}

}  // namespace
}  // namespace kelvo::crypto::bindings
