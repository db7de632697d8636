// Key agreement and ML-KEM-768: every case of the Wycheproof X25519 and
// P-256 ECDH files through agree, the peer key forms and the ones refused,
// the encapsulation key's length check, and the wiping of the secrets.
#include "crypto/bindings/agreement.hpp"

#include <string>

#include <gtest/gtest.h>
#include <qiz-lc/err.h>

#include "crypto/bindings/kem.hpp"
#include "crypto/bindings/tests/pk_test_support.hpp"
#include "crypto/testing/recording_resource.hpp"
#include "crypto/testing/wycheproof.hpp"

namespace kelvo::crypto::bindings {
namespace {

using pk_testing::cases_of;
using pk_testing::to_bytes;
using testing::Bytes;
using testing::load_wycheproof;
using testing::RecordingResource;
using testing::WycheproofTest;

// A key of the published private value: X25519 through its PKCS#8
// document (RFC 8410), P-256 through an ECPrivateKey without public key.
KxPrivateKey key_of(AgreementAlgorithm algorithm, Bytes scalar) {
  c::Pkey pkey;
  if (algorithm == AgreementAlgorithm::kX25519) {
    Bytes der = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x6e, 0x04, 0x22, 0x04, 0x20};
    // The prefix already fixes the lengths inside the document, so the scalar has to be exactly 32
    // bytes and is appended as it is.
    der.insert(der.end(), scalar.begin(), scalar.end());
    CBS cbs = c::cbs_of(der);
    pkey.reset(EVP_parse_private_key(&cbs));
  } else {
    // Brings the published value to exactly 32 bytes, as the document below has a fixed size. A
    // 33-byte value with a leading zero loses that zero; a 31-byte value gets one zero put in
    // front. The value may have at most 32 significant bytes.
    while (scalar.size() > 32 && scalar.front() == 0) {
      scalar.erase(scalar.begin());
    }
    scalar.insert(scalar.begin(), 32 - scalar.size(), 0);
    Bytes der = {0x30, 0x31, 0x02, 0x01, 0x01, 0x04, 0x20};
    der.insert(der.end(), scalar.begin(), scalar.end());
    der.insert(der.end(), {0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07});
    CBS cbs = c::cbs_of(der);
    c::EcKey ec_key(EC_KEY_parse_private_key(&cbs, EC_group_p256()));
    pkey.reset(EVP_PKEY_new());
    if (ec_key == nullptr || EVP_PKEY_assign_EC_KEY(pkey.get(), ec_key.get()) != 1) {
      // A fatal gtest assertion needs a function that returns void, so this helper records the
      // failure and aborts.
      ADD_FAILURE() << "private key not made";
      std::abort();
    }
    // A successful assign hands the EC key to pkey. Releasing it only now avoids a double free on
    // success and still frees it when the assign fails.
    ec_key.release();
  }
  auto key = KxPrivateKeyAccess::build(algorithm, std::move(pkey));
  if (!key.has_value()) {
    ADD_FAILURE() << "private key not built";
    std::abort();
  }
  return std::move(*key);
}

// Takes the key by value because an agreement consumes it, and copies the secret into plain bytes
// so that tests can compare it after the secret object is gone.
std::expected<Bytes, Unspecified> agree(KxPrivateKey key, std::span<const std::uint8_t> peer) {
  auto secret = agreement::agree(std::move(key), peer);
  if (!secret.has_value()) {
    return std::unexpected(secret.error());
  }
  return to_bytes(secret->bytes());
}

TEST(QizLcBindingsAgreement, WycheproofFilesThroughAgree) {
  struct File {
    const char* name;
    AgreementAlgorithm algorithm;
  };
  for (const File file : {File{"x25519_test.json", AgreementAlgorithm::kX25519},
                          File{"ecdh_secp256r1_test.json", AgreementAlgorithm::kEcdhP256},
                          File{"ecdh_secp256r1_ecpoint_test.json", AgreementAlgorithm::kEcdhP256}}) {
    for (const WycheproofTest& test : cases_of(file.name)) {
      SCOPED_TRACE(std::string(file.name) + " case " + std::to_string(test.id));
      const auto shared = agree(key_of(file.algorithm, test.bytes("private")), test.bytes("public"));
      // Explicit parameters without the optional cofactor (SEC 1) still
      // name P-256; the library reads them as such.
      const bool cofactor_left_out = test.strings.at("comment") == "no cofactor";
      // Three outcomes: invalid cases must fail, valid ones must succeed with the published
      // secret, and the rest may do either but must give the right secret if they succeed. An
      // invalid case marked "no cofactor" falls through to the last branch.
      if (test.invalid() && !cofactor_left_out) {
        EXPECT_FALSE(shared.has_value());
      } else if (test.valid()) {
        ASSERT_TRUE(shared.has_value());
        EXPECT_EQ(*shared, test.bytes("shared"));
      } else if (shared.has_value()) {
        EXPECT_EQ(*shared, test.bytes("shared"));
      }
    }
  }
}

TEST(QizLcBindingsAgreement, PeerKeyForms) {
  const auto tests = cases_of("ecdh_secp256r1_test.json");
  const WycheproofTest& test = tests.front();
  // All the peer forms below are derived from this one case, so it has to be a valid one.
  ASSERT_TRUE(test.valid());
  const Bytes spki = test.bytes("public");
  ASSERT_EQ(spki.size(), 91u);
  // The key info ends with the uncompressed point: a format byte, 32 bytes of x and 32 of y. The
  // 26 bytes before it name the algorithm and curve.
  const Bytes point(spki.end() - 65, spki.end());
  Bytes compressed(point.begin(), point.begin() + 33);
  // The compressed form keeps x and replaces the format byte with the parity of y: 2 when the last
  // byte of y is even, 3 when it is odd.
  compressed[0] = static_cast<std::uint8_t>(2 + (point.back() & 1));
  Bytes off_curve = point;
  // Changes y by one and keeps x, so the length and format byte stay right and only the curve
  // equation can give the point away.
  off_curve.back() ^= 1;
  // Well formed in itself, so the refusal has to come from the curve not matching the private key.
  const Bytes p384_spki = cases_of("ecdh_secp384r1_test.json").front().bytes("public");
  struct Case {
    const char* name;
    Bytes peer;
    bool agrees;
  };
  const Case cases[] = {
      {"key info", spki, true}, {"uncompressed point", point, true},       {"compressed point", compressed, true},
      {"empty", {}, false},     {"point off the curve", off_curve, false}, {"P-384 key info", p384_spki, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is built anew for each peer, since the previous agreement consumed it.
    const auto shared = agree(key_of(AgreementAlgorithm::kEcdhP256, test.bytes("private")), c.peer);
    EXPECT_EQ(shared.has_value(), c.agrees);
    if (c.agrees && shared.has_value()) {
      EXPECT_EQ(*shared, test.bytes("shared"));
    }
  }
}

TEST(QizLcBindingsAgreement, X25519PeersRefused) {
  const Bytes valid_public = cases_of("x25519_test.json").front().bytes("public");
  // Two lengths next to 32, an empty peer, and 32 zero bytes. The last has the right length, but
  // X25519 with it gives an all-zero secret, which must not be returned.
  for (const Bytes& peer : {Bytes{}, Bytes(31, 9), Bytes(33, 9), Bytes(32, 0)}) {
    SCOPED_TRACE(peer.size());
    auto key = agreement::generate_key(AgreementAlgorithm::kX25519);
    ASSERT_TRUE(key.has_value());
    EXPECT_FALSE(agreement::agree(std::move(*key), peer).has_value());
  }
  auto key = agreement::generate_key(AgreementAlgorithm::kX25519);
  ASSERT_TRUE(key.has_value());
  // The same call with a good peer succeeds, so the refusals above are due to the peer keys and
  // not to the generated key.
  EXPECT_TRUE(agreement::agree(std::move(*key), valid_public).has_value());
}

TEST(QizLcBindingsAgreement, GeneratedKeysAgreeOnEveryCurve) {
  struct Case {
    AgreementAlgorithm algorithm;
    std::size_t public_len;
    std::size_t secret_len;
  };
  // An uncompressed point is one byte plus two coordinates and the secret is the x coordinate
  // alone, so P-256 has 65 and 32. P-521 needs 66 bytes for 521 bits, hence 133. X25519 uses 32
  // bytes for both.
  for (const Case c : {Case{AgreementAlgorithm::kEcdhP256, 65, 32}, Case{AgreementAlgorithm::kEcdhP384, 97, 48},
                       Case{AgreementAlgorithm::kEcdhP521, 133, 66}, Case{AgreementAlgorithm::kX25519, 32, 32}}) {
    SCOPED_TRACE(static_cast<int>(c.algorithm));
    auto ours = agreement::generate_key(c.algorithm);
    auto theirs = agreement::generate_key(c.algorithm);
    ASSERT_TRUE(ours.has_value() && theirs.has_value());
    ASSERT_EQ(ours->public_key().size(), c.public_len);
    // Copied out because the next line moves our key away, while the second agreement still needs
    // its public half. Their key is moved last for the same reason.
    const Bytes our_public = to_bytes(ours->public_key());
    const auto one = agree(std::move(*ours), theirs->public_key());
    const auto other = agree(std::move(*theirs), our_public);
    ASSERT_TRUE(one.has_value() && other.has_value());
    EXPECT_EQ(one->size(), c.secret_len);
    EXPECT_EQ(*one, *other);
  }
}

TEST(QizLcBindingsAgreement, SecretsAreZeroWhenReleased) {
  // Declared outside the inner scope so that it outlives the secrets allocated from it and can be
  // inspected after they are gone.
  RecordingResource resource;
  {
    auto ours = agreement::generate_key(AgreementAlgorithm::kEcdhP256);
    auto theirs = agreement::generate_key(AgreementAlgorithm::kEcdhP256);
    ASSERT_TRUE(ours.has_value() && theirs.has_value());
    const auto secret = agreement::agree(std::move(*ours), theirs->public_key(), &resource);
    ASSERT_TRUE(secret.has_value());
    const auto kem_key = kem::generate_key(kem::kMlKem768);
    ASSERT_TRUE(kem_key.has_value());
    const auto encapsulation_key = kem_key->public_key();
    ASSERT_TRUE(encapsulation_key.has_value());
    const auto encapsulated = kem::encapsulate(kem::kMlKem768, *encapsulation_key, &resource);
    ASSERT_TRUE(encapsulated.has_value());
    const auto decapsulated = kem::decapsulate(*kem_key, encapsulated->ciphertext, &resource);
    ASSERT_TRUE(decapsulated.has_value());
    // Nothing has been given back while the secrets live, so each block counted below was released
    // at the end of the scope.
    EXPECT_TRUE(resource.released.empty());
  }
  // One block each for the agreed secret, the encapsulated secret and the decapsulated one. The
  // keys were made without this resource and do not count.
  ASSERT_EQ(resource.released.size(), 3u);
  for (const Bytes& block : resource.released) {
    EXPECT_TRUE(testing::all_zero(block));
  }
}

TEST(QizLcBindingsKem, EncapsulationAndDecapsulationAgree) {
  const auto key = kem::generate_key(kem::kMlKem768);
  ASSERT_TRUE(key.has_value());
  const auto encapsulation_key = key->public_key();
  ASSERT_TRUE(encapsulation_key.has_value());
  ASSERT_EQ(encapsulation_key->size(), 1184u);
  const auto encapsulated = kem::encapsulate(kem::kMlKem768, *encapsulation_key);
  ASSERT_TRUE(encapsulated.has_value());
  EXPECT_EQ(encapsulated->ciphertext.size(), 1088u);
  const auto decapsulated = kem::decapsulate(*key, encapsulated->ciphertext);
  ASSERT_TRUE(decapsulated.has_value());
  EXPECT_EQ(decapsulated->size(), 32u);
  EXPECT_EQ(to_bytes(decapsulated->bytes()), to_bytes(encapsulated->shared_secret.bytes()));
  Bytes short_ciphertext = encapsulated->ciphertext;
  // One byte short of 1088: a wrong length is an error.
  short_ciphertext.pop_back();
  EXPECT_FALSE(kem::decapsulate(*key, short_ciphertext).has_value());
}

// The library would record a refused length on the error queue.
TEST(QizLcBindingsKem, WrongKeyLengthsFailBeforeTheLibrary) {
  // The right length is 1184, so these are an empty key and the two nearest wrong lengths.
  for (const std::size_t len : {std::size_t{0}, std::size_t{1183}, std::size_t{1185}}) {
    SCOPED_TRACE(len);
    // Empties the queue first, so an entry found afterwards can only come from the encapsulate
    // call.
    ERR_clear_error();
    EXPECT_FALSE(kem::encapsulate(kem::kMlKem768, Bytes(len, 7)).has_value());
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

}  // namespace
}  // namespace kelvo::crypto::bindings
