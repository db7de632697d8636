// The private-key transform: freezing the derived values, CRT exponentiation
// with a fault check, and the per-key blinding cache.
#include <algorithm>
#include <cstring>

#include <qiz-lc/bn.h>
#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/ctx_for_call.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/rsa/internal.hpp"
#include "crypto/qiz-lc/crypto/ube/internal.hpp"

namespace qiz::lc::rsa {
namespace {

using bn::bn_less_than_montgomery_R;

thread_local bool t_last_transform_used_crt = false;

// Asserts that the secret value is below n and gives it n's width: only the
// verdict comes out.
void fit_to_modulus(BIGNUM* value, const BIGNUM* n) {
  const auto width = static_cast<std::size_t>(n->width);
  QIZ_LC_ASSERT(constant_time_declassify_int(bn::bn_fits_in_words(value, width)));
  if (static_cast<std::size_t>(value->width) > width) {
    value->width = n->width;
  } else {
    QIZ_LC_ASSERT(bn::bn_resize_words(value, width));
  }
  QIZ_LC_ASSERT(constant_time_declassify_int(bn::bn_less_than_words(value->d, n->d, width)));
}

bool is_frozen(RSA* rsa) {
  CRYPTO_MUTEX_lock_read(&rsa->lock);
  const bool frozen = rsa->private_key_frozen;
  CRYPTO_MUTEX_unlock_read(&rsa->lock);
  return frozen;
}

// A copy of value widened to exactly words.
BIGNUM* fixed_width_copy(const BIGNUM* value, const BN_MONT_CTX* mont) {
  BIGNUM* copy = BN_dup(value);
  if (copy == nullptr || !bn::bn_resize_words(copy, static_cast<std::size_t>(mont->N.width))) {
    BN_free(copy);
    return nullptr;
  }
  return copy;
}

// Builds, under the write lock, whatever derived value is still missing.
bool build_derived_values(RSA* rsa, BN_CTX* ctx) {
  if (rsa->mont_n == nullptr &&
      (rsa->mont_n = BN_MONT_CTX_new_for_modulus(rsa->n, ctx)) == nullptr) {
    return false;
  }
  if (rsa->d != nullptr && rsa->d_fixed == nullptr &&
      (rsa->d_fixed = fixed_width_copy(rsa->d, rsa->mont_n)) == nullptr) {
    return false;
  }
  if (rsa->e == nullptr || rsa->p == nullptr || rsa->q == nullptr) {
    return true;
  }
  if (rsa->mont_p == nullptr && (rsa->mont_p = BN_MONT_CTX_new_consttime(rsa->p, ctx)) == nullptr) {
    return false;
  }
  if (rsa->mont_q == nullptr && (rsa->mont_q = BN_MONT_CTX_new_consttime(rsa->q, ctx)) == nullptr) {
    return false;
  }
  if (rsa->dmp1 == nullptr || rsa->dmq1 == nullptr) {
    return true;
  }
  if (rsa->iqmp == nullptr) {
    BIGNUM* iqmp = BN_new();
    if (iqmp == nullptr || !bn::bn_mod_inverse_secret_prime(iqmp, rsa->q, rsa->p, ctx, rsa->mont_p)) {
      BN_free(iqmp);
      return false;
    }
    rsa->iqmp = iqmp;
  }
  if (rsa->dmp1_fixed == nullptr &&
      (rsa->dmp1_fixed = fixed_width_copy(rsa->dmp1, rsa->mont_p)) == nullptr) {
    return false;
  }
  if (rsa->dmq1_fixed == nullptr &&
      (rsa->dmq1_fixed = fixed_width_copy(rsa->dmq1, rsa->mont_q)) == nullptr) {
    return false;
  }
  if (rsa->iqmp_mont == nullptr) {
    BIGNUM* iqmp_mont = BN_new();
    if (iqmp_mont == nullptr || !BN_to_montgomery(iqmp_mont, rsa->iqmp, rsa->mont_p, ctx)) {
      BN_free(iqmp_mont);
      return false;
    }
    rsa->iqmp_mont = iqmp_mont;
  }
  return true;
}

// r = value mod the context's modulus, for value < other · mod: valid while
// other < R, since then value < R · mod.
bool reduce_montgomery(BIGNUM* r, const BIGNUM* value, const BN_MONT_CTX* mont, const BIGNUM* other,
                       BN_CTX* ctx) {
  if (!bn_less_than_montgomery_R(other, mont)) {
    OPENSSL_PUT_ERROR(RSA, ERR_R_INTERNAL_ERROR);
    return false;
  }
  return BN_from_montgomery(r, value, mont, ctx) && BN_to_montgomery(r, r, mont, ctx);
}

// result = f^d mod n through the CRT (Garner's form), constant-time throughout.
bool mod_exp(BIGNUM* result, const BIGNUM* f, RSA* rsa, BN_CTX* ctx) {
  QIZ_LC_ASSERT(rsa->n != nullptr && rsa->e != nullptr && rsa->d != nullptr && rsa->p != nullptr &&
                rsa->q != nullptr && rsa->dmp1 != nullptr && rsa->dmq1 != nullptr &&
                rsa->iqmp != nullptr);
  if (!rsa_freeze_private_key(rsa, ctx)) {
    return false;
  }
  const BIGNUM* n = &rsa->mont_n->N;
  const BIGNUM* p = &rsa->mont_p->N;
  const BIGNUM* q = &rsa->mont_q->N;
  QIZ_LC_ASSERT(constant_time_declassify_int(bn::bn_cmp_words_consttime(f->d, static_cast<std::size_t>(f->width),
                                                                       n->d, static_cast<std::size_t>(n->width)) < 0));
  BN_CTX_start(ctx);
  BIGNUM* r1 = BN_CTX_get(ctx);
  BIGNUM* r2 = BN_CTX_get(ctx);
  BIGNUM* m1 = BN_CTX_get(ctx);
  bool ok = m1 != nullptr && reduce_montgomery(r1, f, rsa->mont_q, p, ctx) &&
            reduce_montgomery(r2, f, rsa->mont_p, q, ctx) &&
            bn::BN_mod_exp_mont_consttime_x2(m1, r1, rsa->dmq1_fixed, q, rsa->mont_q, result, r2,
                                             rsa->dmp1_fixed, p, rsa->mont_p, ctx) &&
            // p may be the smaller prime, so m1 is reduced explicitly.
            reduce_montgomery(r1, m1, rsa->mont_p, q, ctx) &&
            bn::bn_mod_sub_consttime(result, result, r1, p, ctx) &&
            BN_mod_mul_montgomery(result, result, rsa->iqmp_mont, rsa->mont_p, ctx) &&
            bn::bn_mul_consttime(result, result, q, ctx) && bn::bn_uadd_consttime(result, result, m1);
  if (ok) {
    fit_to_modulus(result, n);
  }
  BN_CTX_end(ctx);
  return ok;
}

bool crt_applies(const RSA* rsa) {
  return rsa->e != nullptr && rsa->dmp1 != nullptr && rsa->dmq1 != nullptr && rsa->iqmp != nullptr &&
         rsa->mont_p != nullptr && rsa->mont_q != nullptr &&
         bn_less_than_montgomery_R(rsa->q, rsa->mont_p) && bn_less_than_montgomery_R(rsa->p, rsa->mont_q);
}

// f in 2 .. n - 2: 0, 1 and n - 1 are fixed points of every exponent. The
// input may be secret, so only the verdict, which the caller sees as an
// error, is made public.
bool input_in_range(const BIGNUM* f, const BIGNUM* n, BN_CTX* ctx) {
  BN_CTX_start(ctx);
  BIGNUM* n_minus_1 = BN_CTX_get(ctx);
  const bool ok = n_minus_1 != nullptr && BN_sub(n_minus_1, n, BN_value_one()) &&
                  bn::bn_resize_words(n_minus_1, static_cast<std::size_t>(f->width)) &&
                  constant_time_declassify_int(
                      bn::bn_in_range_words(f->d, 2, n_minus_1->d, static_cast<std::size_t>(f->width)));
  BN_CTX_end(ctx);
  return ok;
}

// The transform in the slot's scratch; the slot is the blinding unless the
// key is used unblinded.
int transform_in_ctx(RSA* rsa, BN_BLINDING* slot, uint8_t* out, const uint8_t* in, std::size_t len,
                     BN_CTX* ctx) {
  BIGNUM* f = BN_CTX_get(ctx);
  BIGNUM* result = BN_CTX_get(ctx);
  BIGNUM* check = BN_CTX_get(ctx);
  if (check == nullptr || BN_bin2bn(in, len, f) == nullptr) {
    return 0;
  }
  if (!input_in_range(f, rsa->n, ctx)) {
    OPENSSL_PUT_ERROR(RSA, RSA_R_DATA_TOO_LARGE_FOR_MODULUS);
    return 0;
  }
  const bool skip_blinding = (rsa->flags & (RSA_FLAG_NO_BLINDING | RSA_FLAG_NO_PUBLIC_EXPONENT)) != 0;
  if (rsa->e == nullptr && !skip_blinding) {
    OPENSSL_PUT_ERROR(RSA, RSA_R_NO_PUBLIC_EXPONENT);
    return 0;
  }
  BN_BLINDING* blinding = skip_blinding ? nullptr : slot;
  const BN_MONT_CTX* mont_n = rsa->mont_n;
  const bool crt = crt_applies(rsa);
  t_last_transform_used_crt = crt;
  bool ok = blinding == nullptr || BN_BLINDING_convert(f, blinding, rsa->e, mont_n, ctx);
  ok = ok && (crt ? mod_exp(result, f, rsa, ctx)
                  : BN_mod_exp_mont_consttime(result, f, rsa->d_fixed, &mont_n->N, ctx, mont_n));
  // A fault in the exponentiation could leak a factor: verify before release.
  if (ok && rsa->e != nullptr) {
    ok = BN_mod_exp_mont(check, result, rsa->e, &mont_n->N, ctx, mont_n);
    if (ok && !constant_time_declassify_int(BN_equal_consttime(check, f))) {
      OPENSSL_PUT_ERROR(RSA, ERR_R_INTERNAL_ERROR);
      ok = false;
    }
  }
  ok = ok && (blinding == nullptr || BN_BLINDING_invert(result, blinding, mont_n, ctx));
  if (!ok) {
    return 0;
  }
  QIZ_LC_ASSERT(result->width == mont_n->N.width);
  // Below n, so it fits in len bytes.
  QIZ_LC_ASSERT(constant_time_declassify_int(
      bn::bn_less_than_words(result->d, mont_n->N.d, static_cast<std::size_t>(result->width))));
  if (!BN_bn2bin_padded(out, len, result)) {
    OPENSSL_PUT_ERROR(RSA, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  return 1;
}

// Grows the cache to twice its size (at most the limit) and hands out the
// first new slot. On failure the cache is as it was.
BN_BLINDING* grow_cache(RSA* rsa, std::size_t* out_index) {
  const std::size_t old_size = rsa->num_blindings;
  const std::size_t new_size = std::min(old_size == 0 ? 1 : 2 * old_size, kMaxBlindingsPerRsa);
  QIZ_LC_ASSERT(new_size > old_size);
  auto* blindings = static_cast<BN_BLINDING**>(OPENSSL_calloc(new_size, sizeof(BN_BLINDING*)));
  auto* inuse = static_cast<uint8_t*>(OPENSSL_zalloc(new_size));
  bool ok = blindings != nullptr && inuse != nullptr;
  for (std::size_t i = old_size; ok && i < new_size; i++) {
    blindings[i] = BN_BLINDING_new();
    ok = blindings[i] != nullptr;
  }
  if (!ok) {
    for (std::size_t i = old_size; blindings != nullptr && i < new_size; i++) {
      BN_BLINDING_free(blindings[i]);
    }
    OPENSSL_free(blindings);
    OPENSSL_free(inuse);
    return nullptr;
  }
  if (old_size != 0) {
    std::memcpy(blindings, rsa->blindings, old_size * sizeof(BN_BLINDING*));
    std::memcpy(inuse, rsa->blindings_inuse, old_size);
  }
  OPENSSL_free(rsa->blindings);
  OPENSSL_free(rsa->blindings_inuse);
  rsa->blindings = blindings;
  rsa->blindings_inuse = inuse;
  rsa->num_blindings = new_size;
  inuse[old_size] = 1;
  *out_index = old_size;
  return blindings[old_size];
}

}  // namespace

bool rsa_last_transform_used_crt() { return t_last_transform_used_crt; }

}  // namespace qiz::lc::rsa

void rsa_invalidate_key(RSA* rsa) {
  rsa->private_key_frozen = 0;
  BN_MONT_CTX_free(rsa->mont_n);
  rsa->mont_n = nullptr;
  BN_MONT_CTX_free(rsa->mont_p);
  rsa->mont_p = nullptr;
  BN_MONT_CTX_free(rsa->mont_q);
  rsa->mont_q = nullptr;
  BN_free(rsa->d_fixed);
  rsa->d_fixed = nullptr;
  BN_free(rsa->dmp1_fixed);
  rsa->dmp1_fixed = nullptr;
  BN_free(rsa->dmq1_fixed);
  rsa->dmq1_fixed = nullptr;
  BN_free(rsa->iqmp_mont);
  rsa->iqmp_mont = nullptr;
  for (std::size_t i = 0; i < rsa->num_blindings; i++) {
    BN_BLINDING_free(rsa->blindings[i]);
  }
  OPENSSL_free(rsa->blindings);
  rsa->blindings = nullptr;
  OPENSSL_free(rsa->blindings_inuse);
  rsa->blindings_inuse = nullptr;
  rsa->num_blindings = 0;
  rsa->blinding_fork_generation = 0;
}

int rsa_freeze_private_key(RSA* rsa, BN_CTX* ctx) {
  if (qiz::lc::rsa::is_frozen(rsa)) {
    return 1;
  }
  CRYPTO_MUTEX_lock_write(&rsa->lock);
  // Another thread may have finished between the two locks.
  bool ok = rsa->private_key_frozen;
  if (!ok) {
    const qiz::lc::bn::CtxForCall scratch(ctx);
    ok = scratch.get() != nullptr && qiz::lc::rsa::build_derived_values(rsa, scratch.get());
  }
  if (ok) {
    rsa->private_key_frozen = 1;
  }
  CRYPTO_MUTEX_unlock_write(&rsa->lock);
  return ok ? 1 : 0;
}

BN_BLINDING* rsa_blinding_get(RSA* rsa, std::size_t* out_index) {
  QIZ_LC_ASSERT(rsa->mont_n != nullptr);
  const uint64_t fork_generation = CRYPTO_get_fork_ube_generation();
  CRYPTO_MUTEX_lock_write(&rsa->lock);
  if (fork_generation != rsa->blinding_fork_generation) {
    // A slot still held belongs to a thread that does not exist after a fork;
    // its pool may be left mid-call, so it is dropped, not freed.
    for (std::size_t i = 0; i < rsa->num_blindings; i++) {
      BN_BLINDING_invalidate(rsa->blindings[i]);
      if (rsa->blindings_inuse[i] != 0) {
        rsa->blindings[i]->ctx = nullptr;
      }
      rsa->blindings_inuse[i] = 0;
    }
    rsa->blinding_fork_generation = fork_generation;
  }
  for (std::size_t i = 0; i < rsa->num_blindings; i++) {
    if (rsa->blindings_inuse[i] == 0) {
      rsa->blindings_inuse[i] = 1;
      *out_index = i;
      BN_BLINDING* blinding = rsa->blindings[i];
      CRYPTO_MUTEX_unlock_write(&rsa->lock);
      return blinding;
    }
  }
  if (rsa->num_blindings >= kMaxBlindingsPerRsa) {
    CRYPTO_MUTEX_unlock_write(&rsa->lock);
    *out_index = kMaxBlindingsPerRsa;
    return BN_BLINDING_new();
  }
  BN_BLINDING* blinding = qiz::lc::rsa::grow_cache(rsa, out_index);
  CRYPTO_MUTEX_unlock_write(&rsa->lock);
  return blinding;
}

void rsa_blinding_release(RSA* rsa, BN_BLINDING* blinding, std::size_t index) {
  if (index == kMaxBlindingsPerRsa) {
    BN_BLINDING_free(blinding);
    return;
  }
  CRYPTO_MUTEX_lock_write(&rsa->lock);
  rsa->blindings_inuse[index] = 0;
  CRYPTO_MUTEX_unlock_write(&rsa->lock);
}

int rsa_default_private_transform(RSA* rsa, uint8_t* out, const uint8_t* in, std::size_t len) {
  if (rsa->n == nullptr || rsa->d == nullptr) {
    OPENSSL_PUT_ERROR(RSA, RSA_R_VALUE_MISSING);
    return 0;
  }
  QIZ_LC_ASSERT(len == rsa_modulus_size(rsa));
  // The scratch comes with a slot of the cache, which needs the frozen key.
  if (!rsa_freeze_private_key(rsa, nullptr)) {
    OPENSSL_PUT_ERROR(RSA, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  std::size_t index = 0;
  BN_BLINDING* slot = rsa_blinding_get(rsa, &index);
  if (slot == nullptr) {
    OPENSSL_PUT_ERROR(RSA, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  if (slot->ctx == nullptr) {
    slot->ctx = BN_CTX_new();
  }
  int ok = 0;
  if (slot->ctx != nullptr) {
    BN_CTX_start(slot->ctx);
    ok = qiz::lc::rsa::transform_in_ctx(rsa, slot, out, in, len, slot->ctx);
    BN_CTX_end(slot->ctx);
  }
  if (!ok) {
    // A pool that failed to grow stays failed: the slot's next use starts afresh.
    BN_CTX_free(slot->ctx);
    slot->ctx = nullptr;
  }
  rsa_blinding_release(rsa, slot, index);
  return ok;
}

int rsa_private_transform_no_self_test(RSA* rsa, uint8_t* out, const uint8_t* in, std::size_t len) {
  if (rsa->meth->private_transform != nullptr) {
    return rsa->meth->private_transform(rsa, out, in, len);
  }
  return rsa_default_private_transform(rsa, out, in, len);
}

int rsa_private_transform(RSA* rsa, uint8_t* out, const uint8_t* in, std::size_t len) {
  return rsa_private_transform_no_self_test(rsa, out, in, len);
}
