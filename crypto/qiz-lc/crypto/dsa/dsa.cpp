// The DSA object: lifetime, the key check, signature size and key generation.
#include <climits>
#include <initializer_list>

#include <qiz-lc/ecdsa.h>
#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/dsa/internal.hpp"
#include "crypto/qiz-lc/crypto/ex_data/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/ctx_for_call.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace {

// Manages a DSA object from allocation to its last release and fills it with a key pair.
// DSA_generate_key first runs key_fault through dsa_check_key, then draws the private key and
// derives the public one with the Montgomery context from dsa_mont_p. The contexts are built on
// first use and stay in the object until DSA_free, so code that replaces p or q must drop them.
CRYPTO_EX_DATA_CLASS g_dsa_ex_data_class = CRYPTO_EX_DATA_CLASS_INIT;

bool positive_odd(const BIGNUM* bn) { return !BN_is_negative(bn) && !BN_is_zero(bn) && BN_is_odd(bn); }

// 0 < value < bound.
bool in_open_range(const BIGNUM* value, const BIGNUM* bound) {
  return !BN_is_negative(value) && !BN_is_zero(value) && BN_cmp(value, bound) < 0;
}

// The same for a secret value; only the verdict is revealed.
bool secret_in_open_range(const BIGNUM* value, const BIGNUM* bound) {
  // The zero test's result is declassified before && branches on it.
  return !BN_is_negative(value) && !qiz::lc::constant_time_declassify_int(BN_is_zero(value)) &&
         qiz::lc::bn::bn_is_reduced_declassified(value, bound);
}

// The reason the key fails its check, or 0.
int key_fault(const DSA* dsa) {
  if (dsa->p == nullptr || dsa->q == nullptr || dsa->g == nullptr) {
    return DSA_R_MISSING_PARAMETERS;
  }
  // The null check above must come first, as these tests read all three numbers. Montgomery
  // reduction needs an odd modulus.
  if (!positive_odd(dsa->p) || !positive_odd(dsa->q) || BN_cmp(dsa->q, dsa->p) >= 0 ||
      !in_open_range(dsa->g, dsa->p)) {
    return DSA_R_INVALID_PARAMETERS;
  }
  const unsigned q_bits = BN_num_bits(dsa->q);
  if (q_bits != 160 && q_bits != 224 && q_bits != 256) {
    return DSA_R_BAD_Q_VALUE;
  }
  if (BN_num_bits(dsa->p) > qiz::lc::dsa::kMaxModulusBits) {
    return DSA_R_MODULUS_TOO_LARGE;
  }
  // Both key halves are optional, so bare parameters pass. A public key must lie in 1 to p - 1, a
  // private key in 1 to q - 1.
  if ((dsa->pub_key != nullptr && !in_open_range(dsa->pub_key, dsa->p)) ||
      (dsa->priv_key != nullptr && !secret_in_open_range(dsa->priv_key, dsa->q))) {
    return DSA_R_INVALID_PARAMETERS;
  }
  return 0;
}

}  // namespace

namespace qiz::lc::dsa {

namespace {

// The contexts are a cache: building one does not change the key.
const BN_MONT_CTX* cached_mont(const DSA* dsa, BN_MONT_CTX* const* field, const BIGNUM* modulus, BN_CTX* ctx) {
  auto** slot = const_cast<BN_MONT_CTX**>(field);
  auto* lock = const_cast<CRYPTO_MUTEX*>(&dsa->method_mont_lock);
  // Threads sharing a key may get here at once, hence the lock. The DSA object keeps ownership of
  // the result.
  return bn::BN_MONT_CTX_set_locked(slot, lock, modulus, ctx) ? *slot : nullptr;
}

}  // namespace

const BN_MONT_CTX* dsa_mont_p(const DSA* dsa, BN_CTX* ctx) {
  return cached_mont(dsa, &dsa->method_mont_p, dsa->p, ctx);
}

const BN_MONT_CTX* dsa_mont_q(const DSA* dsa, BN_CTX* ctx) {
  return cached_mont(dsa, &dsa->method_mont_q, dsa->q, ctx);
}

}  // namespace qiz::lc::dsa

DSA* DSA_new(void) {
  // Zeroed memory leaves the numbers and contexts null, which DSA_free accepts on a half-filled
  // object.
  auto* dsa = static_cast<DSA*>(OPENSSL_zalloc(sizeof(DSA)));
  if (dsa == nullptr) {
    return nullptr;
  }
  dsa->references = 1;
  CRYPTO_MUTEX_init(&dsa->method_mont_lock);
  CRYPTO_new_ex_data(&dsa->ex_data);
  return dsa;
}

void DSA_free(DSA* dsa) {
  if (dsa == nullptr || !CRYPTO_refcount_dec_and_test_zero(&dsa->references)) {
    return;
  }
  CRYPTO_free_ex_data(&g_dsa_ex_data_class, dsa, &dsa->ex_data);
  for (BIGNUM* number : {dsa->p, dsa->q, dsa->g, dsa->pub_key, dsa->priv_key}) {
    BN_clear_free(number);
  }
  BN_MONT_CTX_free(dsa->method_mont_p);
  BN_MONT_CTX_free(dsa->method_mont_q);
  CRYPTO_MUTEX_cleanup(&dsa->method_mont_lock);
  OPENSSL_free(dsa);
}

int dsa_check_key(const DSA* dsa) {
  if (const int reason = key_fault(dsa); reason != 0) {
    OPENSSL_PUT_ERROR(DSA, reason);
    return 0;
  }
  return 1;
}

// For a 32-byte q each INTEGER takes at most 35 bytes (tag, length, a leading zero, 32 value
// bytes), so the result is 2 + 2 * 35 = 72.
int DSA_size(const DSA* dsa) {
  if (dsa->q == nullptr) {
    return 0;
  }
  // The same SEQUENCE of two INTEGERs below the order as an ECDSA signature.
  const std::size_t size = ECDSA_SIG_max_len(BN_num_bytes(dsa->q));
  return size > INT_MAX ? 0 : static_cast<int>(size);
}

int DSA_generate_key(DSA* dsa) {
  if (!dsa_check_key(dsa)) {
    return 0;
  }
  qiz::lc::bn::CtxForCall ctx(nullptr);
  BIGNUM* priv_key = dsa->priv_key != nullptr ? dsa->priv_key : BN_new();
  BIGNUM* pub_key = dsa->pub_key != nullptr ? dsa->pub_key : BN_new();
  const BN_MONT_CTX* mont = nullptr;
  // The private key is drawn from 1 to q - 1; the public key is g^priv_key mod p, computed in
  // constant time because the exponent is secret.
  const bool ok = ctx.get() != nullptr && priv_key != nullptr && pub_key != nullptr &&
                  BN_rand_range_ex(priv_key, 1, dsa->q) &&
                  (mont = qiz::lc::dsa::dsa_mont_p(dsa, ctx.get())) != nullptr &&
                  BN_mod_exp_mont_consttime(pub_key, dsa->g, priv_key, dsa->p, ctx.get(), mont);
  if (!ok) {
    // Only numbers allocated here are freed; those already in the object remain its own.
    if (priv_key != dsa->priv_key) {
      BN_clear_free(priv_key);
    }
    if (pub_key != dsa->pub_key) {
      BN_free(pub_key);
    }
    return 0;
  }
  dsa->priv_key = priv_key;
  dsa->pub_key = pub_key;
  return 1;
}
