// The CCTV accumulated runs: 10,000 pseudorandom key generations,
// encapsulations and decapsulations per set (a random ciphertext included),
// their outputs hashed together. The inputs come from SHAKE128 of the empty
// string; the keys are derived as the FIPS 203 draft did, G over d alone, as
// the published hashes were.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/tests/mlkem_sets.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::encode_hex;
using mlkem_testing::draft_key_pair;
using mlkem_testing::KeyPair;
using mlkem_testing::MlkemSet;

class QizLcMlkemVectorsAccumulated : public ::testing::TestWithParam<MlkemSet> {};

TEST_P(QizLcMlkemVectorsAccumulated, TenThousandCases) {
  const std::map<std::string, std::string> expected = {
      {"ML-KEM-512", "845913ea5a308b803c764a9ed8e9d814ca1fd9c82ba43c7b1e64b79c7a6ec8e4"},
      {"ML-KEM-768", "f7db260e1137a742e05fe0db9525012812b004d29040a5b606aad3d134b548d3"},
      {"ML-KEM-1024", "47ac888fe61544efc0518f46094b4f8a600965fc89822acb06dc7169d24f3543"},
  };
  const MlkemSet& set = GetParam();
  KECCAK1600_CTX source;
  KECCAK1600_CTX sink;
  ASSERT_EQ(SHAKE_Init(&source, SHAKE128_BLOCKSIZE), 1);
  ASSERT_EQ(SHAKE_Init(&sink, SHAKE128_BLOCKSIZE), 1);
  auto draw = [&](std::size_t len) {
    Bytes out(len);
    EXPECT_EQ(SHAKE_Squeeze(out.data(), &source, len), 1);
    return out;
  };
  auto absorb = [&](const Bytes& b) { EXPECT_EQ(SHAKE_Absorb(&sink, b.data(), b.size()), 1); };
  for (int i = 0; i < 10000; ++i) {
    const Bytes d = draw(32);
    const Bytes z = draw(32);
    const Bytes m = draw(32);
    const Bytes random_ciphertext = draw(set.ciphertext_bytes);
    const KeyPair keys = draft_key_pair(set, d, z);
    Bytes c(set.ciphertext_bytes);
    Bytes secret(32);
    ASSERT_EQ(set.encapsulate_with_seed(c.data(), secret.data(), keys.ek.data(), m.data()), 0) << i;
    Bytes decapsulated(32);
    ASSERT_EQ(set.decapsulate(decapsulated.data(), c.data(), keys.dk.data()), 0) << i;
    ASSERT_EQ(decapsulated, secret) << i;
    absorb(keys.ek);
    absorb(keys.dk);
    absorb(c);
    absorb(secret);
    ASSERT_EQ(set.decapsulate(decapsulated.data(), random_ciphertext.data(), keys.dk.data()), 0) << i;
    absorb(decapsulated);
  }
  Bytes digest(32);
  ASSERT_EQ(SHAKE_Final(digest.data(), &sink, digest.size()), 1);
  EXPECT_EQ(encode_hex(digest), expected.at(set.name));
}

INSTANTIATE_TEST_SUITE_P(, QizLcMlkemVectorsAccumulated, ::testing::ValuesIn(mlkem_testing::mlkem_sets()),
                         [](const auto& info) { return mlkem_testing::set_test_name(info.param); });

}  // namespace
