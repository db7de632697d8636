// Wycheproof's ML-KEM files for all three sets, at the core: key generation
// from the 64-byte seed (FIPS 203 final), encapsulation with m, and
// decapsulation from seeds and from stored keys. Cases about input lengths
// are checked by the layer above, which owns them.
#include <string>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/tests/mlkem_sets.hpp"
#include "crypto/testing/wycheproof.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::load_wycheproof;
using kelvo::crypto::testing::WycheproofTest;
using mlkem_testing::key_pair;
using mlkem_testing::KeyPair;
using mlkem_testing::kGuard;
using mlkem_testing::MlkemSet;
namespace mlkem = qiz::lc::mlkem;

class QizLcMlkemVectorsWycheproof : public ::testing::TestWithParam<MlkemSet> {
 protected:
  const MlkemSet& set() const { return GetParam(); }

  std::vector<WycheproofTest> tests(const std::string& kind) const {
    std::string file = "mlkem_" + set().name.substr(set().name.rfind('-') + 1) + kind + ".json";
    auto loaded = load_wycheproof(file);
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_FALSE(loaded.value_or(std::vector<WycheproofTest>{}).empty()) << file;
    return loaded.value_or(std::vector<WycheproofTest>{});
  }

  bool exact_lengths(const WycheproofTest& t, const char* key_field, std::size_t key_bytes) const {
    return t.bytes(key_field).size() == key_bytes && t.bytes("c").size() == set().ciphertext_bytes;
  }
};

TEST_P(QizLcMlkemVectorsWycheproof, KeyGenerationFromSeed) {
  for (const WycheproofTest& t : tests("_keygen_seed_test")) {
    ASSERT_TRUE(t.valid()) << t.id;
    const KeyPair keys = key_pair(set(), t.bytes("seed"));
    EXPECT_EQ(keys.ek, t.bytes("ek")) << t.id;
    EXPECT_EQ(keys.dk, t.bytes("dk")) << t.id;
  }
}

TEST_P(QizLcMlkemVectorsWycheproof, Encapsulation) {
  for (const WycheproofTest& t : tests("_encaps_test")) {
    const Bytes ek = t.bytes("ek");
    if (ek.size() != set().ek_bytes) {
      EXPECT_TRUE(t.invalid()) << t.id;
      continue;
    }
    Bytes c(set().ciphertext_bytes, kGuard);
    Bytes k(32, kGuard);
    const int status = set().encapsulate_with_seed(c.data(), k.data(), ek.data(), t.bytes("m").data());
    if (t.valid()) {
      EXPECT_EQ(status, 0) << t.id;
      EXPECT_EQ(c, t.bytes("c")) << t.id;
      EXPECT_EQ(k, t.bytes("K")) << t.id;
    } else {
      EXPECT_EQ(status, mlkem::kModulusCheckFailed) << t.id;
      EXPECT_EQ(c, Bytes(set().ciphertext_bytes, kGuard)) << t.id;
      EXPECT_EQ(k, Bytes(32, kGuard)) << t.id;
    }
  }
}

TEST_P(QizLcMlkemVectorsWycheproof, DecapsulationFromSeed) {
  for (const WycheproofTest& t : tests("_test")) {
    if (!exact_lengths(t, "seed", mlkem::kSeedBytes)) {
      EXPECT_TRUE(t.invalid()) << t.id;
      continue;
    }
    ASSERT_TRUE(t.valid()) << t.id;
    const KeyPair keys = key_pair(set(), t.bytes("seed"));
    EXPECT_EQ(keys.ek, t.bytes("ek")) << t.id;
    Bytes k(32);
    ASSERT_EQ(set().decapsulate(k.data(), t.bytes("c").data(), keys.dk.data()), 0) << t.id;
    EXPECT_EQ(k, t.bytes("K")) << t.id;
  }
}

TEST_P(QizLcMlkemVectorsWycheproof, DecapsulationOfStoredKeys) {
  for (const WycheproofTest& t : tests("_semi_expanded_decaps_test")) {
    if (!exact_lengths(t, "dk", set().dk_bytes)) {
      EXPECT_TRUE(t.invalid()) << t.id;
      continue;
    }
    Bytes k(32, kGuard);
    const int status = set().decapsulate(k.data(), t.bytes("c").data(), t.bytes("dk").data());
    if (t.valid()) {
      EXPECT_EQ(status, 0) << t.id;
      EXPECT_EQ(k, t.bytes("K")) << t.id;
    } else {
      EXPECT_EQ(status, mlkem::kHashCheckFailed) << t.id;
      EXPECT_EQ(k, Bytes(32, kGuard)) << t.id;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, QizLcMlkemVectorsWycheproof, ::testing::ValuesIn(mlkem_testing::mlkem_sets()),
                         [](const auto& info) { return mlkem_testing::set_test_name(info.param); });

}  // namespace
