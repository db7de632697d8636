// Key generation, signing and verification against published vectors: the
// accumulated pseudorandom tests and Wycheproof's ML-DSA files, with keys
// set through the key object's raw setters.
#include <array>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/err.h>
#include <qiz-lc/pqdsa.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/message.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/tests/scheme.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"
#include "crypto/testing/hex.hpp"
#include "crypto/testing/wycheproof.hpp"

namespace {

using namespace kelvo::crypto::testing;
using mldsa_test::kSchemes;
using mldsa_test::kZeroRnd;
using mldsa_test::Scheme;
namespace mldsa = qiz::lc::mldsa;

const std::uint8_t kEmptyContextPrefix[2] = {0, 0};

// Seeds from one SHAKE128 stream; each public key and deterministic
// signature of the empty message absorbed into another, whose first 32
// bytes are the published hash.
TEST(QizLcMldsaVectors, AccumulatedHundredKeysAndSignaturesHashAsPublished) {
  const char* const kExpected[] = {
      "d51148e1f9f4fa1a723a6cf42e25f2a99eb5c1b378b3d2dbbd561b1203beeae4",
      "8358a1843220194417cadbc2651295cd8fc65125b5a5c1a239a16dc8b57ca199",
      "8c3ad714777622b8f21ce31bb35f71394f23bc0fcf3c78ace5d608990f3b061b",
  };
  for (std::size_t set = 0; set < std::size(kSchemes); ++set) {
    const Scheme& scheme = kSchemes[set];
    SCOPED_TRACE(scheme.name);
    KECCAK1600_CTX seeds;
    KECCAK1600_CTX accumulator;
    SHAKE_Init(&seeds, SHAKE128_BLOCKSIZE);
    SHAKE_Init(&accumulator, SHAKE128_BLOCKSIZE);
    Bytes public_key(scheme.public_key_bytes);
    Bytes private_key(scheme.private_key_bytes);
    Bytes signature(scheme.signature_bytes);
    for (int i = 0; i < 100; ++i) {
      std::uint8_t seed[mldsa::kSeedBytes];
      SHAKE_Squeeze(seed, &seeds, sizeof seed);
      ASSERT_EQ(scheme.keygen(public_key.data(), private_key.data(), seed), 0);
      SHAKE_Absorb(&accumulator, public_key.data(), public_key.size());
      ASSERT_EQ(scheme.sign_internal(signature.data(), nullptr, 0, kEmptyContextPrefix, sizeof kEmptyContextPrefix,
                                     kZeroRnd, private_key.data(), false),
                0);
      SHAKE_Absorb(&accumulator, signature.data(), signature.size());
      ASSERT_EQ(scheme.verify_message(signature.data(), nullptr, 0, nullptr, 0, public_key.data()), 0) << i;
    }
    Bytes result(32);
    SHAKE_Squeeze(result.data(), &accumulator, result.size());
    EXPECT_EQ(encode_hex(result), kExpected[set]);
  }
}

std::string file_of(const Scheme& scheme, const char* kind) {
  return "mldsa_" + scheme.name.substr(scheme.name.size() - 2) + "_" + kind + "_test.json";
}

Bytes optional_bytes(const WycheproofTest& test, const std::string& key) {
  return test.strings.contains(key) ? test.bytes(key) : Bytes{};
}

const int kNids[] = {NID_MLDSA44, NID_MLDSA65, NID_MLDSA87};

struct KeyDeleter {
  void operator()(PQDSA_KEY* key) const { PQDSA_KEY_free(key); }
};
using Key = std::unique_ptr<PQDSA_KEY, KeyDeleter>;

Key new_key(int nid) {
  Key key(PQDSA_KEY_new());
  EXPECT_TRUE(key);
  EXPECT_EQ(PQDSA_KEY_init(key.get(), PQDSA_find_dsa_by_nid(nid)), 1);
  return key;
}

// A setter's result; its failure must carry reason.
bool set_or_fail_with(int (*setter)(PQDSA_KEY*, CBS*), PQDSA_KEY* key, const Bytes& bytes, int reason) {
  CBS cbs;
  CBS_init(&cbs, bytes.data(), bytes.size());
  const bool ok = setter(key, &cbs) == 1;
  if (!ok) {
    EXPECT_EQ(ERR_peek_last_error(), ERR_PACK(ERR_LIB_EVP, reason));
    ERR_clear_error();
  }
  return ok;
}

// Public keys of the wrong length are refused by the setter, signatures of
// the wrong length by the verification slot.
TEST(QizLcMldsaVectors, WycheproofVerificationAcceptsValidAndRefusesInvalid) {
  for (std::size_t set = 0; set < std::size(kSchemes); ++set) {
    const Scheme& scheme = kSchemes[set];
    const auto tests = load_wycheproof(file_of(scheme, "verify"));
    ASSERT_TRUE(tests.has_value()) << tests.error();
    for (const WycheproofTest& test : *tests) {
      SCOPED_TRACE(scheme.name + " case " + std::to_string(test.id));
      Key key = new_key(kNids[set]);
      if (!set_or_fail_with(PQDSA_KEY_set_raw_public_key, key.get(), test.bytes("publicKey"),
                            EVP_R_INVALID_BUFFER_SIZE)) {
        EXPECT_TRUE(test.invalid());
        continue;
      }
      const Bytes signature = test.bytes("sig");
      const Bytes message = test.bytes("msg");
      const Bytes context = optional_bytes(test, "ctx");
      EXPECT_EQ(key->pqdsa->method->verify_with_context(key->public_key, signature.data(), signature.size(),
                                                        message.data(), message.size(), context.data(), context.size()),
                test.valid() ? 1 : 0);
    }
  }
}

// Signs a case's message (pure, with its context) or its mu (external) with
// zero rnd or the case's own, checks the expected mu and signature, and that
// the signature verifies.
void check_signing_case(const Scheme& scheme, const WycheproofTest& test, const Bytes& public_key,
                        const Bytes& private_key) {
  const Bytes expected = test.bytes("sig");
  const Bytes rnd = test.strings.contains("rnd") ? test.bytes("rnd") : Bytes(kZeroRnd, kZeroRnd + sizeof kZeroRnd);
  Bytes signature(scheme.signature_bytes, 0xaa);
  if (!test.strings.contains("msg")) {
    const Bytes mu = test.bytes("mu");
    ASSERT_EQ(
        scheme.sign_internal(signature.data(), mu.data(), mu.size(), nullptr, 0, rnd.data(), private_key.data(), true),
        0);
    EXPECT_EQ(signature, expected);
    EXPECT_EQ(scheme.verify_internal(signature.data(), mu.data(), mu.size(), nullptr, 0, public_key.data(), true), 0);
    return;
  }
  const Bytes message = test.bytes("msg");
  const Bytes context = optional_bytes(test, "ctx");
  mldsa::ContextPrefix prefix;
  if (!mldsa::make_context_prefix(prefix, context.data(), context.size())) {
    EXPECT_TRUE(test.invalid());
    EXPECT_EQ(scheme.sign_message(signature.data(), message.data(), message.size(), context.data(), context.size(),
                                  private_key.data()),
              mldsa::kContextTooLong);
    EXPECT_EQ(signature, Bytes(scheme.signature_bytes, 0));
    return;
  }
  if (test.strings.contains("mu")) {
    std::uint8_t mu[mldsa::kMuBytes];
    mldsa::message_representative(mu, private_key.data() + 64, prefix.bytes, prefix.len, message.data(),
                                  message.size());
    EXPECT_EQ(Bytes(mu, mu + sizeof mu), test.bytes("mu"));
  }
  ASSERT_EQ(scheme.sign_internal(signature.data(), message.data(), message.size(), prefix.bytes, prefix.len, rnd.data(),
                                 private_key.data(), false),
            0);
  EXPECT_EQ(signature, expected);
  EXPECT_EQ(scheme.verify_message(signature.data(), message.data(), message.size(), context.data(), context.size(),
                                  public_key.data()),
            0);
}

// Keys come through the raw setters: from the seed, or from the expanded
// key with the private-key check.
TEST(QizLcMldsaVectors, WycheproofSigningFromSeedsMatches) {
  for (std::size_t set = 0; set < std::size(kSchemes); ++set) {
    const Scheme& scheme = kSchemes[set];
    const auto tests = load_wycheproof(file_of(scheme, "sign_seed"));
    ASSERT_TRUE(tests.has_value()) << tests.error();
    for (const WycheproofTest& test : *tests) {
      SCOPED_TRACE(scheme.name + " case " + std::to_string(test.id));
      Key key = new_key(kNids[set]);
      if (!set_or_fail_with(PQDSA_KEY_set_raw_keypair_from_seed, key.get(), test.bytes("privateSeed"),
                            EVP_R_INVALID_BUFFER_SIZE)) {
        EXPECT_TRUE(test.invalid());
        continue;
      }
      const Bytes public_key(key->public_key, key->public_key + scheme.public_key_bytes);
      EXPECT_EQ(public_key, test.bytes("publicKey"));
      check_signing_case(scheme, test, public_key,
                         Bytes(key->private_key, key->private_key + scheme.private_key_bytes));
    }
  }
}

TEST(QizLcMldsaVectors, WycheproofSigningFromExpandedKeysMatches) {
  for (std::size_t set = 0; set < std::size(kSchemes); ++set) {
    const Scheme& scheme = kSchemes[set];
    const auto tests = load_wycheproof(file_of(scheme, "sign_noseed"));
    ASSERT_TRUE(tests.has_value()) << tests.error();
    for (const WycheproofTest& test : *tests) {
      SCOPED_TRACE(scheme.name + " case " + std::to_string(test.id));
      const Bytes private_key = test.bytes("privateKey");
      Key key = new_key(kNids[set]);
      const int reason =
          private_key.size() == scheme.private_key_bytes ? EVP_R_DECODE_ERROR : EVP_R_INVALID_BUFFER_SIZE;
      if (!set_or_fail_with(PQDSA_KEY_set_raw_private_key, key.get(), private_key, reason)) {
        EXPECT_TRUE(test.invalid());
        continue;
      }
      const Bytes public_key(key->public_key, key->public_key + scheme.public_key_bytes);
      EXPECT_EQ(public_key, test.bytes("publicKey"));
      check_signing_case(scheme, test, public_key, private_key);
    }
  }
}

}  // namespace
