/*
 * Exercises DSA key checks, signing, verification, key and parameter generation and DER coding.
 * Tests typically build a key with make_dsa, damage one thing or replace the random source with a
 * script, then compare both the outcome and the errors that take_errors returns. The error list is
 * part of what is tested: a refused signature must leave it empty, while a bad or missing key must
 * add one named entry. The last test signs and verifies with one key from several threads.
 */
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/digest.h>
#include <qiz-lc/dsa.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/dsa/internal.hpp"
#include "crypto/qiz-lc/crypto/dsa/tests/dsa_testing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/dh/tests/ff_testing.hpp"
#include "crypto/testing/hex.hpp"
#include "crypto/testing/scripted_random.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::hex;
using kelvo::crypto::testing::ScopedScriptedRandom;
using qiz_lc_dsa_testing::DsaKeyHex;
using qiz_lc_dsa_testing::DsaPtr;
using qiz_lc_dsa_testing::DsaSigPtr;
using qiz_lc_dsa_testing::kKey1024;
using qiz_lc_dsa_testing::kKey2048;
using qiz_lc_dsa_testing::make_dsa;
using qiz_lc_ff_testing::BnPtr;
using qiz_lc_ff_testing::Errors;
using qiz_lc_ff_testing::power_of_two_plus;
using qiz_lc_ff_testing::take_errors;
using qiz_lc_ff_testing::word_bn;

std::pair<int, int> dsa_error(int reason) { return {ERR_LIB_DSA, reason}; }

// Frees the old number and takes over the new one; a null value leaves the field null, as in the
// "no g" case.
void replace(BIGNUM** field, BnPtr value) {
  BN_free(*field);
  *field = value.release();
}

struct KeyFaultCase {
  const char* name;
  void (*spoil)(DSA* dsa);
  int reason;
};

// The table also fixes the order of the checks: in "q above p" q is a copy of p, 1024 bits long,
// yet the expected reason is not the one for q's size, so the comparison with p has to come first.
// Adding 1 to the odd q makes it even and keeps it at 160 bits.
const KeyFaultCase kKeyFaults[] = {
    {"no g", [](DSA* dsa) { replace(&dsa->g, nullptr); }, DSA_R_MISSING_PARAMETERS},
    {"192-bit q", [](DSA* dsa) { replace(&dsa->q, power_of_two_plus(191, 1)); }, DSA_R_BAD_Q_VALUE},
    {"10001-bit p", [](DSA* dsa) { replace(&dsa->p, power_of_two_plus(10000, 1)); }, DSA_R_MODULUS_TOO_LARGE},
    {"even q", [](DSA* dsa) { BN_add_word(dsa->q, 1); }, DSA_R_INVALID_PARAMETERS},
    {"q above p", [](DSA* dsa) { replace(&dsa->q, BnPtr(BN_dup(dsa->p))); }, DSA_R_INVALID_PARAMETERS},
    {"g = p", [](DSA* dsa) { replace(&dsa->g, BnPtr(BN_dup(dsa->p))); }, DSA_R_INVALID_PARAMETERS},
    {"public key 0", [](DSA* dsa) { replace(&dsa->pub_key, word_bn(0)); }, DSA_R_INVALID_PARAMETERS},
    {"private key q", [](DSA* dsa) { replace(&dsa->priv_key, BnPtr(BN_dup(dsa->q))); }, DSA_R_INVALID_PARAMETERS},
};

TEST(QizLcDsa, KeyCheckNamesTheFault) {
  for (const KeyFaultCase& c : kKeyFaults) {
    SCOPED_TRACE(c.name);
    DsaPtr dsa = make_dsa(kKey1024);
    c.spoil(dsa.get());
    EXPECT_FALSE(dsa_check_key(dsa.get()));
    EXPECT_EQ(take_errors(), Errors{dsa_error(c.reason)});
    // Signing runs the same check first, so it fails with the same single error before a nonce is
    // drawn.
    EXPECT_EQ(DSA_do_sign(Bytes(20).data(), 20, dsa.get()), nullptr);
    EXPECT_EQ(take_errors(), Errors{dsa_error(c.reason)});
  }
  EXPECT_TRUE(dsa_check_key(make_dsa(kKey1024).get()));
}

Bytes sha256(const Bytes& message) {
  Bytes out(32);
  EXPECT_TRUE(EVP_Digest(message.data(), message.size(), out.data(), nullptr, EVP_sha256(), nullptr));
  return out;
}

// q has 256 bits, so only the first 32 of the 64 bytes count, in signing and in verification
// alike.
TEST(QizLcDsa, LongDigestsAreCutToTheOrdersLength) {
  DsaPtr dsa = make_dsa(kKey2048);
  Bytes digest = sha256({1, 2, 3});
  const Bytes head = digest;
  digest.insert(digest.end(), 32, 0x5a);
  DsaSigPtr sig(DSA_do_sign(digest.data(), digest.size(), dsa.get()));
  ASSERT_NE(sig, nullptr);
  EXPECT_EQ(DSA_do_verify(head.data(), head.size(), sig.get(), dsa.get()), 1);
  EXPECT_EQ(DSA_do_verify(digest.data(), digest.size(), sig.get(), dsa.get()), 1);
  Bytes other = head;
  // Byte 31 is the last that counts; flipping its lowest bit must change the verdict, which shows
  // that the cut is not made too early.
  other[31] ^= 1;
  EXPECT_EQ(DSA_do_verify(other.data(), other.size(), sig.get(), dsa.get()), 0);
  EXPECT_EQ(take_errors(), Errors{});
}

struct BadSignatureCase {
  const char* name;
  void (*spoil)(DSA_SIG* sig, const DSA* dsa);
};

// Each case breaks the rule that r and s lie between 1 and q - 1. In the last one s + q is
// congruent to s, so the equation would still hold and only the range check refuses it.
TEST(QizLcDsa, OutOfRangeSignatureValuesAreInvalidWithoutAnError) {
  const BadSignatureCase cases[] = {
      {"r = q", [](DSA_SIG* sig, const DSA* dsa) { BN_copy(sig->r, dsa->q); }},
      {"s = 0", [](DSA_SIG* sig, const DSA*) { BN_zero(sig->s); }},
      {"negative r", [](DSA_SIG* sig, const DSA*) { BN_set_negative(sig->r, 1); }},
      {"s = q + s", [](DSA_SIG* sig, const DSA* dsa) { BN_add(sig->s, sig->s, dsa->q); }},
  };
  DsaPtr dsa = make_dsa(kKey1024);
  const Bytes digest(20, 0x42);
  for (const BadSignatureCase& c : cases) {
    SCOPED_TRACE(c.name);
    DsaSigPtr sig(DSA_do_sign(digest.data(), digest.size(), dsa.get()));
    ASSERT_NE(sig, nullptr);
    c.spoil(sig.get(), dsa.get());
    EXPECT_EQ(DSA_do_verify(digest.data(), digest.size(), sig.get(), dsa.get()), 0);
    EXPECT_EQ(take_errors(), Errors{});
  }
}

TEST(QizLcDsa, MissingKeysAreErrors) {
  const Bytes digest(20, 0x42);
  DsaPtr signer = make_dsa(kKey1024);
  DsaSigPtr sig(DSA_do_sign(digest.data(), digest.size(), signer.get()));
  ASSERT_NE(sig, nullptr);
  // The parameters alone pass the key check, so the missing key is what gets reported.
  // Verification answers -1 here, not the 0 of a bad signature.
  DsaPtr params = make_dsa({kKey1024.p, kKey1024.q, kKey1024.g, "", ""});
  EXPECT_EQ(DSA_do_verify(digest.data(), digest.size(), sig.get(), params.get()), -1);
  EXPECT_EQ(take_errors(), Errors{dsa_error(DSA_R_MISSING_PARAMETERS)});
  EXPECT_EQ(DSA_do_sign(digest.data(), digest.size(), params.get()), nullptr);
  EXPECT_EQ(take_errors(), Errors{dsa_error(DSA_R_MISSING_PARAMETERS)});
}

// The size is the largest DER encoding: an INTEGER below a 256-bit q takes up to 33 bytes plus 2
// of header, so two make 70 and the SEQUENCE header brings 72. For 160 bits it is 2 * 23 + 2 = 48.
// Without q the answer is 0.
TEST(QizLcDsa, SignatureSizeFollowsTheOrder) {
  EXPECT_EQ(DSA_size(make_dsa(kKey2048).get()), 72);
  EXPECT_EQ(DSA_size(make_dsa(kKey1024).get()), 48);
  DsaPtr empty(DSA_new());
  EXPECT_EQ(DSA_size(empty.get()), 0);
}

TEST(QizLcDsa, GeneratedKeyDrawsXBelowQ) {
  DsaPtr dsa = make_dsa({kKey1024.p, kKey1024.q, kKey1024.g, "", ""});
  // q's top word holds 32 bits: an all-ones draw is refused, then x = 5.
  Bytes script(24, 0xff);
  // The draw is read least significant byte first, so a 5 in byte 0 is the value 5. The 20 bytes
  // of q round up to three 64-bit words, hence 24 bytes a draw.
  Bytes five(24, 0);
  five[0] = 5;
  script.insert(script.end(), five.begin(), five.end());
  {
    // The block ends the script before signing, which draws a nonce of its own when the script's
    // 48 bytes are already used up.
    ScopedScriptedRandom random(script);
    ASSERT_TRUE(DSA_generate_key(dsa.get()));
    EXPECT_EQ(random.calls(), 2u);
  }
  EXPECT_TRUE(BN_is_word(dsa->priv_key, 5));
  const Bytes digest(20, 7);
  DsaSigPtr sig(DSA_do_sign(digest.data(), digest.size(), dsa.get()));
  EXPECT_EQ(DSA_do_verify(digest.data(), digest.size(), sig.get(), dsa.get()), 1);
}

// The object travels as void*, so the callback must cast it back to the type the caller passed. A
// failed encoding gives empty bytes.
Bytes marshal_with(int (*marshal)(CBB*, const void*), const void* object) {
  CBB cbb;
  uint8_t* der = nullptr;
  size_t len = 0;
  EXPECT_TRUE(CBB_init(&cbb, 0));
  // On failure the CBB still holds its buffer and has to be cleaned up; on success the buffer
  // belongs to der and is freed below.
  if (!marshal(&cbb, object) || !CBB_finish(&cbb, &der, &len)) {
    CBB_cleanup(&cbb);
    return {};
  }
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

Bytes marshal_sig(const DSA_SIG* sig) {
  return marshal_with([](CBB* cbb, const void* o) { return DSA_SIG_marshal(cbb, static_cast<const DSA_SIG*>(o)); }, sig);
}

Bytes marshal_params(const DSA* dsa) {
  return marshal_with([](CBB* cbb, const void* o) { return DSA_marshal_parameters(cbb, static_cast<const DSA*>(o)); },
                      dsa);
}

struct SigDerCase {
  const char* name;
  const char* der;
  bool ok;
};

// The outer length is right in each case, so a refusal is due to the named fault. Accepted DER
// must encode back to the same bytes.
TEST(QizLcDsa, SignatureDerIsStrict) {
  const SigDerCase cases[] = {
      {"r and s", "3006" "020101" "020102", true},
      {"third INTEGER", "3009" "020101" "020102" "020103", false},
      {"trailing byte inside", "3007" "020101" "020102" "00", false},
      {"negative s", "3006" "020101" "0201ff", false},
      {"non-minimal r", "3007" "02020001" "020102", false},
  };
  for (const SigDerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes der = hex(c.der);
    CBS cbs;
    CBS_init(&cbs, der.data(), der.size());
    DsaSigPtr sig(DSA_SIG_parse(&cbs));
    EXPECT_EQ(sig != nullptr, c.ok);
    if (c.ok) {
      EXPECT_EQ(marshal_sig(sig.get()), der);
    } else {
      EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), DSA_R_DECODE_ERROR);
      take_errors();
    }
  }
  // Only s is set, so encoding fails on the missing r and leaves two errors, the inner cause
  // first.
  DsaSigPtr half(DSA_SIG_new());
  half->s = word_bn(2).release();
  EXPECT_EQ(marshal_sig(half.get()), Bytes{});
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(take_errors(), (Errors{dsa_error(ERR_R_PASSED_NULL_PARAMETER), dsa_error(DSA_R_ENCODE_ERROR)}));
}

Bytes params_der(const DsaKeyHex& key) {
  DsaPtr dsa = make_dsa({key.p, key.q, key.g, "", ""});
  return marshal_params(dsa.get());
}

DSA* parse_params(const Bytes& der) {
  CBS cbs;
  CBS_init(&cbs, der.data(), der.size());
  return DSA_parse_parameters(&cbs);
}

TEST(QizLcDsa, ParametersRoundTripAndAreChecked) {
  const Bytes der = params_der(kKey2048);
  DsaPtr dsa(parse_params(der));
  ASSERT_NE(dsa, nullptr);
  EXPECT_EQ(marshal_params(dsa.get()), der);
  EXPECT_EQ(DSA_do_sign(Bytes(32).data(), 32, dsa.get()), nullptr);
  take_errors();

  const DsaKeyHex bad_q = {kKey1024.p, "800000000000000000000000000000000000000000000001", kKey1024.g, "", ""};
  EXPECT_EQ(parse_params(params_der(bad_q)), nullptr);
  EXPECT_EQ(take_errors(), Errors{dsa_error(DSA_R_BAD_Q_VALUE)});

  Bytes truncated = der;
  truncated.pop_back();
  EXPECT_EQ(parse_params(truncated), nullptr);
  EXPECT_EQ(take_errors().back(), dsa_error(DSA_R_DECODE_ERROR));
}

// Returning 1 lets the generation go on; the argument is the int registered through BN_GENCB_set.
int count_events(int, int, BN_GENCB* cb) {
  ++*static_cast<int*>(BN_GENCB_get_arg(cb));
  return 1;
}

// A published FIPS 186-2 seed whose p is the 124th candidate keeps the run
// short; every primality round takes the 0x55 fill as its witness.
TEST(QizLcDsa, ParameterGenerationRoundsUpTheSize) {
  // A key on other parameters first caches a Montgomery context for their p;
  // only the parameters are kept.
  DsaPtr dsa = make_dsa({kKey2048.p, kKey2048.q, kKey2048.g, "", ""});
  ASSERT_TRUE(DSA_generate_key(dsa.get()));
  // The cached context belongs to the old p. If it outlived the generation, the signature at the
  // end would be computed under the wrong modulus.
  ASSERT_NE(dsa->method_mont_p, nullptr);
  BN_clear_free(dsa->priv_key);
  BN_free(dsa->pub_key);
  dsa->priv_key = dsa->pub_key = nullptr;
  int events = 0;
  BN_GENCB* cb = BN_GENCB_new();
  BN_GENCB_set(cb, count_events, &events);
  Bytes script = hex("cd8739710ce410621963e52c2638ae370ea82c9b");
  script.resize(script.size() + (1 << 17), 0x55);
  {
    ScopedScriptedRandom random(script);
    ASSERT_TRUE(DSA_generate_parameters_ex(dsa.get(), 1000, EVP_sha1(), cb));
  }
  BN_GENCB_free(cb);
  EXPECT_GT(events, 123);
  EXPECT_EQ(BN_num_bits(dsa->p), 1024u);
  EXPECT_EQ(BN_cmp(dsa->q, qiz_lc_ff_testing::hex_bn("9ebd7807109cb6f0c19f75400e5454b3cd1adbcd").get()), 0);
  ASSERT_TRUE(dsa_check_key(dsa.get()));
  // g has order q: g^q = 1 mod p.
  BN_CTX* ctx = BN_CTX_new();
  BnPtr one(BN_new());
  // The null context makes the exponentiation build its own, so this check does not lean on the
  // one cached in the key.
  ASSERT_TRUE(BN_mod_exp_mont(one.get(), dsa->g, dsa->q, dsa->p, ctx, nullptr));
  BN_CTX_free(ctx);
  EXPECT_TRUE(BN_is_one(one.get()));
  ASSERT_TRUE(DSA_generate_key(dsa.get()));
  const Bytes digest(20, 9);
  DsaSigPtr sig(DSA_do_sign(digest.data(), digest.size(), dsa.get()));
  EXPECT_EQ(DSA_do_verify(digest.data(), digest.size(), sig.get(), dsa.get()), 1);
}

struct GenerationErrorCase {
  const char* name;
  unsigned bits;
  const EVP_MD* (*md)();
};

TEST(QizLcDsa, ParameterGenerationRefusesBeforeDrawing) {
  const GenerationErrorCase cases[] = {
      {"10001 bits", 10001, EVP_sha256},
      {"SHA-512 outgrows the seed", 1024, EVP_sha512},
      {"SHA-384 outgrows the seed", 1024, EVP_sha384},
      {"no digest", 1024, [] { return static_cast<const EVP_MD*>(nullptr); }},
  };
  for (const GenerationErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    DsaPtr dsa(DSA_new());
    // With nothing scripted, the call count must stay 0: bad arguments are refused before a seed
    // is drawn, and p stays null.
    ScopedScriptedRandom random({});
    EXPECT_FALSE(DSA_generate_parameters_ex(dsa.get(), c.bits, c.md(), nullptr));
    EXPECT_EQ(random.calls(), 0u);
    EXPECT_EQ(take_errors(), Errors{dsa_error(DSA_R_INVALID_PARAMETERS)});
    EXPECT_EQ(dsa->p, nullptr);
  }
}

// Each thread's first use may race to build the shared key's Montgomery
// contexts; one is kept and none leaks.
TEST(QizLcDsa, ThreadsShareOneKey) {
  DsaPtr dsa = make_dsa(kKey1024);
  constexpr int kThreads = 8;
  // Sized up front, so each thread writes its own element without a lock or a reallocation.
  std::vector<const BN_MONT_CTX*> seen(kThreads);
  std::vector<int> verdicts(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const Bytes digest(20, static_cast<uint8_t>(i));
      DsaSigPtr sig(DSA_do_sign(digest.data(), digest.size(), dsa.get()));
      // -2 marks a failed signing, apart from the 1, 0 and -1 of DSA_do_verify.
      verdicts[i] = sig == nullptr ? -2 : DSA_do_verify(digest.data(), digest.size(), sig.get(), dsa.get());
      seen[i] = dsa->method_mont_p;
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(verdicts[i], 1);
    EXPECT_EQ(seen[i], dsa->method_mont_p);
  }
  EXPECT_NE(dsa->method_mont_q, nullptr);
}

}  // namespace
