/*
 * Drives OpenSSL's CTR-DRBG with entropy chosen by the caller, so that its output can be compared
 * with another implementation. A TEST-RAND context holds that entropy and is the parent of the
 * DRBG context, which draws its seed from it. The source must therefore be loaded and instantiated
 * before the DRBG is, and reloaded before each reseed. Failed OpenSSL calls are reported as test
 * expectations, not returned.
 */
#include "crypto/qiz-lc/crypto/fipsmodule/rand/tests/openssl_ctr_drbg_peer.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace kelvo::crypto::testing {

namespace {

using Bytes = OpensslCtrDrbg::Bytes;

struct RandCtxFree {
  void operator()(EVP_RAND_CTX* ctx) const { EVP_RAND_CTX_free(ctx); }
};
using RandCtx = std::unique_ptr<EVP_RAND_CTX, RandCtxFree>;

// The fetched algorithm can be freed at once because the context holds its own reference. Returns
// null when no provider offers the name; a null parent makes a root source.
RandCtx new_rand(const char* name, EVP_RAND_CTX* parent) {
  EVP_RAND* rand = EVP_RAND_fetch(nullptr, name, nullptr);
  if (rand == nullptr) return nullptr;
  RandCtx ctx(EVP_RAND_CTX_new(rand, parent));
  EVP_RAND_free(rand);
  return ctx;
}

const std::uint8_t* data_or_null(const Bytes& bytes) { return bytes.empty() ? nullptr : bytes.data(); }

constexpr unsigned kStrength = 256;

}  // namespace

// Members are destroyed in reverse order, so the DRBG goes before the source it draws from.
struct OpensslCtrDrbg::State {
  Bytes entropy;
  RandCtx source;
  RandCtx drbg;
};

OpensslCtrDrbg::OpensslCtrDrbg(const Bytes& entropy, const Bytes& personalization) : state_(std::make_unique<State>()) {
  state_->entropy = entropy;
  state_->source = new_rand("TEST-RAND", nullptr);
  EXPECT_NE(state_->source, nullptr);
  unsigned strength = kStrength;
  const OSSL_PARAM source_params[] = {
      OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength),
      OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, state_->entropy.data(), state_->entropy.size()),
      OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_RAND_CTX_set_params(state_->source.get(), source_params), 1);
  EXPECT_EQ(EVP_RAND_instantiate(state_->source.get(), kStrength, 0, nullptr, 0, nullptr), 1);

  state_->drbg = new_rand("CTR-DRBG", state_->source.get());
  EXPECT_NE(state_->drbg, nullptr);
  char cipher[] = "AES-256-CTR";
  // Without a derivation function the entropy and personalization enter the state directly; with
  // one they would be hashed down first and the outputs could not match.
  int use_df = 0;
  unsigned reseed_requests = 0;  // never on its own: the test says when
  // Length 0 makes OpenSSL measure the cipher name itself.
  const OSSL_PARAM drbg_params[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
                                    OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &use_df),
                                    OSSL_PARAM_construct_uint(OSSL_DRBG_PARAM_RESEED_REQUESTS, &reseed_requests),
                                    OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_RAND_CTX_set_params(state_->drbg.get(), drbg_params), 1);
  EXPECT_EQ(EVP_RAND_instantiate(state_->drbg.get(), kStrength, 0, data_or_null(personalization),
                                 personalization.size(), nullptr),
            1);
}

OpensslCtrDrbg::~OpensslCtrDrbg() = default;

// Asks for no prediction resistance, which would force a reseed before the output.
Bytes OpensslCtrDrbg::generate(std::size_t len, const Bytes& additional) {
  Bytes out(len);
  EXPECT_EQ(EVP_RAND_generate(state_->drbg.get(), out.data(), out.size(), kStrength, 0, data_or_null(additional),
                              additional.size()),
            1);
  return out;
}

void OpensslCtrDrbg::reseed(const Bytes& entropy, const Bytes& additional) {
  // The new entropy comes from the test source, as at instantiation.
  state_->entropy = entropy;
  const OSSL_PARAM source_params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, state_->entropy.data(), state_->entropy.size()),
      OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_RAND_CTX_set_params(state_->source.get(), source_params), 1);
  // No entropy is passed here, so the DRBG fetches it from its parent, which now holds the new
  // bytes.
  EXPECT_EQ(EVP_RAND_reseed(state_->drbg.get(), 0, nullptr, 0, data_or_null(additional), additional.size()), 1);
}

}  // namespace kelvo::crypto::testing
