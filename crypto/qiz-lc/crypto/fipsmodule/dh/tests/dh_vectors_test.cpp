/*
 * Runs key agreement, public value checks and parameter coding against vector files. Each test
 * rebuilds a group from a record's text, plants the private key in the struct and lets the helper
 * agree compute the secret in padded and unpadded form. The record then supplies the expected
 * secret or the reason for refusal. Record counts are asserted first, so a file that is cut short
 * cannot pass by running fewer cases.
 */
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/dh.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/dh/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/dh/tests/ff_testing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/dh/tests/ff_vectors.hpp"
#include "crypto/testing/hex.hpp"
#include "crypto/testing/vector_files.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::hex;
using qiz_lc_ff_testing::BnPtr;
using qiz_lc_ff_testing::DhPtr;
using qiz_lc_ff_testing::Errors;
using qiz_lc_ff_testing::FfRecord;
using qiz_lc_ff_testing::hex_bn;
using qiz_lc_ff_testing::read_ff_records;
using qiz_lc_ff_testing::take_errors;

const std::string kDir = "asymmetric/DH/";

BnPtr dec_bn(const std::string& text) {
  BIGNUM* bn = nullptr;
  // Starting from a null pointer makes BN_dec2bn allocate the number, which the returned pointer
  // then owns.
  EXPECT_TRUE(BN_dec2bn(&bn, text.c_str()));
  return BnPtr(bn);
}

// Takes p, g, q, while DH_set0_pqg wants p, q, g. A null q is passed on and leaves the subgroup
// order unset.
DhPtr group(BnPtr p, BnPtr g, BnPtr q) {
  DhPtr dh(DH_new());
  EXPECT_TRUE(DH_set0_pqg(dh.get(), p.release(), q.release(), g.release()));
  return dh;
}

void set_private_key(DH* dh, BnPtr x) {
  BN_clear_free(dh->priv_key);
  dh->priv_key = x.release();
}

// Strips only the front: 00 0a 00 becomes 0a 00, and an input of zeros alone becomes empty.
Bytes without_leading_zeros(Bytes bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) {
    zeros++;
  }
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(zeros));
  return bytes;
}

// Z = YstatCAVS ^ XstatIUT in both byte forms; {} when refused.
struct Secrets {
  Bytes padded;
  Bytes unpadded;
};

// Both forms are always computed, so a peer that is refused queues its error twice; the tests that
// expect refusals count on that pair.
Secrets agree(DH* dh, const BIGNUM* peer) {
  Bytes padded(static_cast<std::size_t>(DH_size(dh)));
  Bytes unpadded(padded.size());
  const int padded_len = DH_compute_key_padded(padded.data(), peer, dh);
  const int unpadded_len = DH_compute_key(unpadded.data(), peer, dh);
  if (padded_len < 0 || unpadded_len < 0) {
    return {};
  }
  EXPECT_EQ(padded_len, DH_size(dh));
  // The buffer was sized for the widest secret, and the real length is known only after the call.
  unpadded.resize(static_cast<std::size_t>(unpadded_len));
  return {padded, unpadded};
}

int pub_key_flags(const DH* dh, const BIGNUM* pub) {
  int flags = -1;
  EXPECT_TRUE(DH_check_pub_key(dh, pub, &flags));
  return flags;
}

// Whether DH_generate_key from the private key gives the public value.
bool public_value_matches(const DH* params, const std::string& x, const std::string& y) {
  // The numbers are duplicated because the new object takes ownership of them. Working on a copy
  // keeps the private key and cached context of params as they were.
  DhPtr dh = group(BnPtr(BN_dup(DH_get0_p(params))), BnPtr(BN_dup(DH_get0_g(params))),
                   BnPtr(BN_dup(DH_get0_q(params))));
  set_private_key(dh.get(), hex_bn(x));
  // With the private key already set, this only recomputes the public value from it.
  EXPECT_TRUE(DH_generate_key(dh.get()));
  return BN_cmp(DH_get0_pub_key(dh.get()), hex_bn(y).get()) == 0;
}

// Every record's verdict: P records agree on Z (those "with a leading 0
// nibble" in DH_size bytes), and each F record fails the way its code says.
void check_static_record(const FfRecord& r) {
  SCOPED_TRACE(r.at("section") + " COUNT " + r.at("COUNT"));
  DhPtr dh = group(hex_bn(r.at("P")), hex_bn(r.at("G")), hex_bn(r.at("Q")));
  set_private_key(dh.get(), hex_bn(r.at("XstatIUT")));
  BnPtr cavs_pub = hex_bn(r.at("YstatCAVS"));
  // Records without a verdict count as correct, code 0.
  const std::string result = r.contains("Result") ? r.at("Result") : "P (0 - Correct)";
  // Reads the number after the bracket, and stoi stops at the first non-digit: "P (0 - Correct)"
  // gives 0.
  const int code = std::stoi(result.substr(result.find('(') + 1));
  const Bytes z = hex(r.at("Z"));
  // Code 1 means the peer's value itself is bad, so there is no secret to compare and the
  // remaining checks do not apply.
  if (code == 1) {
    EXPECT_NE(pub_key_flags(dh.get(), cavs_pub.get()), 0);
    EXPECT_TRUE(agree(dh.get(), cavs_pub.get()).padded.empty());
    EXPECT_EQ(take_errors(), (Errors{{ERR_LIB_DH, DH_R_INVALID_PUBKEY}, {ERR_LIB_DH, DH_R_INVALID_PUBKEY}}));
    return;
  }
  EXPECT_EQ(pub_key_flags(dh.get(), cavs_pub.get()), 0);
  const Secrets secrets = agree(dh.get(), cavs_pub.get());
  ASSERT_FALSE(secrets.padded.empty());
  EXPECT_EQ(secrets.unpadded, without_leading_zeros(secrets.padded));
  const int iut_flags = pub_key_flags(dh.get(), hex_bn(r.at("YstatIUT")).get());
  const bool iut_key_consistent = public_value_matches(dh.get(), r.at("XstatIUT"), r.at("YstatIUT"));
  // Codes 0 and 10 need everything to match. Code 3 has a bad public value on the own side, code 4
  // a public value that does not belong to the private key, and code 5 a wrong Z although the own
  // key pair is consistent.
  switch (code) {
    case 0:
    case 10:
      EXPECT_EQ(secrets.padded, z);
      EXPECT_EQ(iut_flags, 0);
      EXPECT_TRUE(iut_key_consistent);
      break;
    case 3:
      EXPECT_NE(iut_flags, 0);
      break;
    case 4:
      EXPECT_FALSE(iut_key_consistent);
      break;
    case 5:
      EXPECT_NE(secrets.padded, z);
      EXPECT_TRUE(iut_key_consistent);
      break;
    default:
      ADD_FAILURE() << "unexpected result " << result;
  }
  // Flagging a public value queues no error, so the queue stays empty even for code 3.
  EXPECT_EQ(take_errors(), Errors{});
}

class QizLcDhStaticVectors : public testing::TestWithParam<const char*> {};

TEST_P(QizLcDhStaticVectors, KeyAgreementVerdicts) {
  const std::string file = GetParam();
  const std::vector<FfRecord> records = read_ff_records(kDir + file, "COUNT");
  ASSERT_EQ(records.size(), file.ends_with(".fax") ? 72u : 3u);
  std::size_t leading_zero_nibble = 0;
  for (const FfRecord& r : records) {
    check_static_record(r);
    if (r.contains("Result") && r.at("Result").starts_with("P (10")) {
      EXPECT_EQ(r.at("Z")[0], '0');
      leading_zero_nibble++;
    }
  }
  // Counting these records makes sure the leading-zero case was really met and not silently
  // skipped.
  EXPECT_EQ(leading_zero_nibble, file.ends_with(".fax") ? 6u : 0u);
}

// One case per file keeps each emulated run short.
INSTANTIATE_TEST_SUITE_P(, QizLcDhStaticVectors,
                         testing::Values("KASValidityTest_FFCStatic_NOKC_ZZOnly_init.fax",
                                         "KASValidityTest_FFCStatic_NOKC_ZZOnly_resp.fax", "RFC5114.txt"));

TEST(QizLcDhVectors, SharedSecretsOfBotansVectors) {
  const std::vector<FfRecord> records = read_ff_records(kDir + "vec.txt", "COUNT");
  ASSERT_EQ(records.size(), 5u);
  for (const FfRecord& r : records) {
    SCOPED_TRACE(r.at("COUNT"));
    // These records carry no q, so the peer is checked by range alone.
    DhPtr dh = group(dec_bn(r.at("P")), dec_bn(r.at("G")), nullptr);
    set_private_key(dh.get(), dec_bn(r.at("X")));
    const Secrets secrets = agree(dh.get(), dec_bn(r.at("Y")).get());
    // Zeros are stripped from the expected value too, so the result does not depend on how the
    // file pads it.
    EXPECT_EQ(secrets.unpadded, without_leading_zeros(hex(r.at("K"))));
  }
}

TEST(QizLcDhVectors, PeerValueAboveTheModulusIsRefused) {
  const std::vector<FfRecord> records = read_ff_records(kDir + "bad_exchange.txt", "COUNT");
  ASSERT_EQ(records.size(), 2u);
  const FfRecord& r = records[0];
  DhPtr dh = group(dec_bn(r.at("P1")), dec_bn(r.at("G")), nullptr);
  set_private_key(dh.get(), dec_bn(r.at("X1")));
  BnPtr peer = dec_bn(r.at("Y2"));
  // Confirms the record still shows what the test is about, a peer value larger than p.
  ASSERT_GT(BN_cmp(peer.get(), DH_get0_p(dh.get())), 0);
  EXPECT_TRUE(agree(dh.get(), peer.get()).padded.empty());
  EXPECT_EQ(take_errors(), (Errors{{ERR_LIB_DH, DH_R_INVALID_PUBKEY}, {ERR_LIB_DH, DH_R_INVALID_PUBKEY}}));
}

TEST(QizLcDhVectors, Rfc3526GroupsPassTheParameterCheck) {
  const std::vector<FfRecord> records = read_ff_records(kDir + "rfc3526.txt", "COUNT");
  ASSERT_EQ(records.size(), 6u);
  for (const FfRecord& r : records) {
    DhPtr dh = group(hex_bn(r.at("P")), hex_bn(r.at("G")), nullptr);
    // This checks size, oddness and the range of g; it does not test whether p is prime.
    EXPECT_TRUE(dh_check_params_fast(dh.get())) << r.at("COUNT");
  }
}

Bytes read_file(const std::string& name) {
  std::ifstream in(kelvo::crypto::testing::vectors_root() / (kDir + name), std::ios::binary);
  // Stream buffer iterators read raw bytes without skipping whitespace. A file that cannot be
  // opened yields an empty vector, which is why callers assert that the result is not empty.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(QizLcDhVectors, PkcsThreeParametersRoundTrip) {
  const Bytes der = read_file("dhp.der");
  ASSERT_FALSE(der.empty());
  CBS cbs;
  CBS_init(&cbs, der.data(), der.size());
  DhPtr dh(DH_parse_parameters(&cbs));
  ASSERT_NE(dh, nullptr);
  EXPECT_EQ(CBS_len(&cbs), 0u);
  CBB cbb;
  uint8_t* out = nullptr;
  size_t out_len = 0;
  ASSERT_TRUE(CBB_init(&cbb, 0));
  ASSERT_TRUE(DH_marshal_parameters(&cbb, dh.get()));
  ASSERT_TRUE(CBB_finish(&cbb, &out, &out_len));
  // Byte equality shows that parsing lost nothing, including an optional length if the file has
  // one.
  EXPECT_EQ(Bytes(out, out + out_len), der);
  OPENSSL_free(out);
}

// This file holds X9.42 parameters (p, g, q): the 224-bit q read as
// privateValueLength is out of range.
TEST(QizLcDhVectors, X942ParametersAreNotPkcsThree) {
  const Bytes der = read_file("dhp_rfc5114_2.der");
  ASSERT_FALSE(der.empty());
  CBS cbs;
  CBS_init(&cbs, der.data(), der.size());
  EXPECT_EQ(DH_parse_parameters(&cbs), nullptr);
  // The single decoding error shows that the refusal does not come from dh_check_params_fast,
  // which would have queued its own error first.
  EXPECT_EQ(take_errors(), (Errors{{ERR_LIB_DH, DH_R_DECODE_ERROR}}));
}

}  // namespace
