// The CTR_DRBG against OpenSSL's CTR-DRBG (AES-256-CTR, no derivation
// function) as an independent peer: both are fed the same entropy,
// personalization and additional input, OpenSSL's through its test entropy
// source.
#include <random>
#include <utility>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/rand/ctr_drbg.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/rand/tests/openssl_ctr_drbg_peer.hpp"
#include "crypto/testing/random.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::random_bytes;

const std::uint8_t* data_or_null(const Bytes& bytes) { return bytes.empty() ? nullptr : bytes.data(); }

TEST(QizLcCtrDrbgOpenssl, AgreesWithAnIndependentImplementation) {
  std::mt19937_64 rng(90);
  // OpenSSL puts a personalization string of its own in place of an empty
  // one, so every case has one.
  const std::pair<std::size_t, std::size_t> lengths[] = {{1, 0}, {32, 1}, {48, 32}, {48, 48}, {1, 48}};
  for (const auto& [personalization_len, additional_len] : lengths) {
    for (std::size_t out_len : {1, 16, 33, 4096}) {
      SCOPED_TRACE("personalization " + std::to_string(personalization_len) + " additional " +
                   std::to_string(additional_len) + " out " + std::to_string(out_len));
      const Bytes entropy = random_bytes(rng, CTR_DRBG_ENTROPY_LEN);
      const Bytes personalization = random_bytes(rng, personalization_len);
      const Bytes additional = random_bytes(rng, additional_len);
      const Bytes reseed_entropy = random_bytes(rng, CTR_DRBG_ENTROPY_LEN);

      kelvo::crypto::testing::OpensslCtrDrbg peer(entropy, personalization);
      CTR_DRBG_STATE drbg;
      ASSERT_EQ(CTR_DRBG_init(&drbg, entropy.data(), data_or_null(personalization), personalization.size()), 1);
      Bytes out(out_len);
      for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(CTR_DRBG_generate(&drbg, out.data(), out.size(), data_or_null(additional), additional.size()), 1);
        EXPECT_EQ(out, peer.generate(out_len, additional)) << "round " << round;
      }
      ASSERT_EQ(CTR_DRBG_reseed(&drbg, reseed_entropy.data(), data_or_null(additional), additional.size()), 1);
      peer.reseed(reseed_entropy, additional);
      ASSERT_EQ(CTR_DRBG_generate(&drbg, out.data(), out.size(), nullptr, 0), 1);
      EXPECT_EQ(out, peer.generate(out_len, {}));
    }
  }
}

}  // namespace
