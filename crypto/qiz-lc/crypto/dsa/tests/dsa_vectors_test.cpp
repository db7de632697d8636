/*
 * Replays published DSA vectors: parameters from seeds, key pairs, signatures with known nonces
 * and verification verdicts, then the Wycheproof signature files. Where the library would draw
 * random numbers, a script feeds it the published seed, private key or nonce in the byte order it
 * reads, so the results can be compared number for number. The FIPS records become keys through
 * key_of and make_dsa, and their counts are asserted so that a short or misread file cannot pass
 * unnoticed.
 */
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/digest.h>
#include <qiz-lc/dsa.h>

#include "crypto/qiz-lc/crypto/dsa/internal.hpp"
#include "crypto/qiz-lc/crypto/dsa/tests/dsa_testing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/dh/tests/ff_testing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/dh/tests/ff_vectors.hpp"
#include "crypto/testing/hex.hpp"
#include "crypto/testing/scripted_random.hpp"
#include "crypto/testing/wycheproof.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::hex;
using kelvo::crypto::testing::ScopedScriptedRandom;
using qiz_lc_dsa_testing::DsaKeyHex;
using qiz_lc_dsa_testing::DsaPtr;
using qiz_lc_dsa_testing::DsaSigPtr;
using qiz_lc_dsa_testing::make_dsa;
using qiz_lc_ff_testing::BnPtr;
using qiz_lc_ff_testing::Errors;
using qiz_lc_ff_testing::FfRecord;
using qiz_lc_ff_testing::hex_bn;
using qiz_lc_ff_testing::read_ff_records;
using qiz_lc_ff_testing::take_errors;

const std::string kDir = "asymmetric/DSA/";

// The digest a section header such as "[mod = L=2048, N=224, SHA-256]" names.
const EVP_MD* section_md(const std::string& section) {
  // A section without "SHA-" makes substr throw, and a SHA name not tested below falls through to
  // SHA-512.
  const std::string name = section.substr(section.find("SHA-"));
  if (name.starts_with("SHA-1]")) return EVP_sha1();
  if (name.starts_with("SHA-224")) return EVP_sha224();
  if (name.starts_with("SHA-256")) return EVP_sha256();
  if (name.starts_with("SHA-384")) return EVP_sha384();
  return EVP_sha512();
}

Bytes digest_of(const EVP_MD* md, const Bytes& message) {
  Bytes out(EVP_MD_size(md));
  EXPECT_TRUE(EVP_Digest(message.data(), message.size(), out.data(), nullptr, md, nullptr));
  return out;
}

// A draw in [1, q) fills whole 64-bit words, least significant word first,
// each word's bytes least significant first (the library runs on
// little-endian processors only): the value's big-endian bytes, padded to
// the words q needs, reversed.
Bytes range_draw_bytes(const std::string& value_hex, const BIGNUM* q) {
  // Rounds up to whole 8-byte words: a 160-bit q has 20 bytes and gives (20 + 7) / 8 * 8 = 24, 224
  // bits give 32, and 256 bits stay at 32.
  const std::size_t len = (BN_num_bytes(q) + 7) / 8 * 8;
  Bytes value = hex(value_hex);
  // The value must not be longer than len, or the unsigned difference wraps to a huge size.
  Bytes out(len - value.size(), 0);
  out.insert(out.end(), value.begin(), value.end());
  std::reverse(out.begin(), out.end());
  return out;
}

// The first records of each section: every size and digest, with runs
// short enough under emulation.
std::vector<FfRecord> first_of_each_section(const std::vector<FfRecord>& records, std::size_t per_section) {
  std::vector<FfRecord> kept;
  std::map<std::string, std::size_t> seen;
  for (const FfRecord& r : records) {
    // A new section starts at 0 and the postfix increment compares the count before this record,
    // so exactly the first per_section records are kept, in file order.
    if (seen[r.at("section")]++ < per_section) {
      kept.push_back(r);
    }
  }
  return kept;
}

// x and y are names of record fields, not values. Null leaves that number out, and a field the
// record lacks makes at() throw.
DsaKeyHex key_of(const FfRecord& r, const char* x, const char* y) {
  return {r.at("P"), r.at("Q"), r.at("G"), x == nullptr ? "" : r.at(x), y == nullptr ? "" : r.at(y)};
}

TEST(QizLcDsaVectors, SeedsReproduceFips1862Parameters) {
  const std::vector<FfRecord> records = read_ff_records(kDir + "FIPS_186-2/PQGGen.rsp", "P");
  ASSERT_EQ(records.size(), 5u);
  for (const FfRecord& r : records) {
    // The seeds that find p within a few hundred candidates keep the
    // emulated run short.
    if (std::stoi(r.at("c")) >= 300) {
      continue;
    }
    SCOPED_TRACE(r.at("Seed"));
    // The published G was derived with H = 2, and the comparison of g below holds only for that
    // choice.
    ASSERT_EQ(r.at("H"), "2");
    // The seed, then a fill that every primality round takes as its witness.
    Bytes script = hex(r.at("Seed"));
    script.resize(script.size() + (1 << 17), 0x55);
    DsaPtr dsa(DSA_new());
    {
      ScopedScriptedRandom random(script);
      ASSERT_TRUE(DSA_generate_parameters_ex(dsa.get(), 1024, EVP_sha1(), nullptr));
      // The seed has to be the first thing drawn, at SHA-1's length of 20 bytes.
      EXPECT_EQ(random.lengths().front(), 20u);
    }
    EXPECT_EQ(BN_cmp(dsa->p, hex_bn(r.at("P")).get()), 0);
    EXPECT_EQ(BN_cmp(dsa->q, hex_bn(r.at("Q")).get()), 0);
    EXPECT_EQ(BN_cmp(dsa->g, hex_bn(r.at("G")).get()), 0);
  }
}

TEST(QizLcDsaVectors, PrivateKeysGiveThePublishedPublicKeys) {
  const std::vector<FfRecord> records = read_ff_records(kDir + "FIPS_186-3/KeyPair.rsp", "X");
  ASSERT_EQ(records.size(), 40u);
  for (const FfRecord& r : records) {
    SCOPED_TRACE(r.at("section") + " X = " + r.at("X"));
    DsaPtr dsa = make_dsa(key_of(r, nullptr, nullptr));
    {
      // The script holds a single draw, so X must be accepted at once and use up every byte.
      ScopedScriptedRandom random(range_draw_bytes(r.at("X"), dsa->q));
      ASSERT_TRUE(DSA_generate_key(dsa.get()));
      EXPECT_EQ(random.remaining(), 0u);
    }
    EXPECT_EQ(BN_cmp(dsa->priv_key, hex_bn(r.at("X")).get()), 0);
    EXPECT_EQ(BN_cmp(dsa->pub_key, hex_bn(r.at("Y")).get()), 0);
  }
}

TEST(QizLcDsaVectors, NoncesGiveThePublishedSignatures) {
  const std::vector<FfRecord> all = read_ff_records(kDir + "FIPS_186-3/SigGen.txt", "Msg");
  ASSERT_EQ(all.size(), 300u);
  for (const FfRecord& r : first_of_each_section(all, 4)) {
    SCOPED_TRACE(r.at("section") + " Msg = " + r.at("Msg").substr(0, 16));
    DsaPtr dsa = make_dsa(key_of(r, "X", "Y"));
    const Bytes digest = digest_of(section_md(r.at("section")), hex(r.at("Msg")));
    DsaSigPtr sig;
    {
      // The script holds one nonce, so the published K has to succeed at the first attempt, and
      // signing may draw nothing else.
      ScopedScriptedRandom random(range_draw_bytes(r.at("K"), dsa->q));
      sig.reset(DSA_do_sign(digest.data(), digest.size(), dsa.get()));
      EXPECT_EQ(random.remaining(), 0u);
    }
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(BN_cmp(sig->r, hex_bn(r.at("R")).get()), 0);
    EXPECT_EQ(BN_cmp(sig->s, hex_bn(r.at("S")).get()), 0);
    EXPECT_EQ(DSA_do_verify(digest.data(), digest.size(), sig.get(), dsa.get()), 1);
  }
}

TEST(QizLcDsaVectors, PublishedVerdictsAreReproduced) {
  const std::vector<FfRecord> all = read_ff_records(kDir + "FIPS_186-3/SigVer.rsp", "Msg");
  ASSERT_EQ(all.size(), 300u);
  std::size_t accepted = 0, refused = 0;
  for (const FfRecord& r : first_of_each_section(all, 8)) {
    SCOPED_TRACE(r.at("section") + " Msg = " + r.at("Msg").substr(0, 16));
    // Only the public key is set: verification must do without the private one.
    DsaPtr dsa = make_dsa(key_of(r, nullptr, "Y"));
    const Bytes digest = digest_of(section_md(r.at("section")), hex(r.at("Msg")));
    DsaSigPtr sig(DSA_SIG_new());
    sig->r = hex_bn(r.at("R")).release();
    sig->s = hex_bn(r.at("S")).release();
    // Results that begin with P are passes; the rest count as failures.
    const int expected = r.at("Result").starts_with("P") ? 1 : 0;
    EXPECT_EQ(DSA_do_verify(digest.data(), digest.size(), sig.get(), dsa.get()), expected);
    accepted += expected;
    refused += 1 - expected;
  }
  // Both verdicts must be well represented, or a verifier with a constant answer could pass.
  EXPECT_GT(accepted, 30u);
  EXPECT_GT(refused, 30u);
  EXPECT_EQ(take_errors(), Errors{});
}

// 1 valid, 0 refused (including DER that does not parse back to the same bytes).
int verify_der(const DSA* dsa, const EVP_MD* md, const Bytes& msg, const Bytes& der) {
  CBS cbs;
  CBS_init(&cbs, der.data(), der.size());
  DsaSigPtr sig(DSA_SIG_parse(&cbs));
  // Bytes left after the signature count as a refusal as well. The parser's errors are cleared
  // because the outcome is a verdict here.
  if (sig == nullptr || CBS_len(&cbs) != 0) {
    ERR_clear_error();
    return 0;
  }
  const Bytes digest = digest_of(md, msg);
  return DSA_do_verify(digest.data(), digest.size(), sig.get(), dsa);
}

// The parameter is the name of a Wycheproof file.
class QizLcDsaWycheproof : public testing::TestWithParam<const char*> {};

TEST_P(QizLcDsaWycheproof, SignatureVerdicts) {
  const auto tests = kelvo::crypto::testing::load_wycheproof(GetParam());
  ASSERT_TRUE(tests.has_value()) << tests.error();
  for (const auto& test : *tests) {
    SCOPED_TRACE(test.id);
    DsaPtr dsa = make_dsa({test.strings.at("publicKey.p"), test.strings.at("publicKey.q"),
                           test.strings.at("publicKey.g"), "", test.strings.at("publicKey.y")});
    const EVP_MD* md = test.strings.at("sha") == "SHA-224" ? EVP_sha224() : EVP_sha256();
    // A -1 meets neither expectation below, so an error over the key cannot pass for a refusal.
    const int verdict = verify_der(dsa.get(), md, test.bytes("msg"), test.bytes("sig"));
    // A case marked neither valid nor invalid may get either verdict.
    if (test.valid()) {
      EXPECT_EQ(verdict, 1);
    } else if (test.invalid()) {
      EXPECT_EQ(verdict, 0);
    }
    ERR_clear_error();
  }
}

// One case per file keeps each emulated run short.
INSTANTIATE_TEST_SUITE_P(, QizLcDsaWycheproof,
                         testing::Values("dsa_2048_224_sha224_test.json", "dsa_2048_224_sha256_test.json",
                                         "dsa_2048_256_sha256_test.json", "dsa_3072_256_sha256_test.json"));

}  // namespace
