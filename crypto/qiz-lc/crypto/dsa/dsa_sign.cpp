// DSA signing (FIPS 186-4 section 4.6) and verification (section 4.7).
#include <algorithm>
#include <initializer_list>

#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/dsa/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/ctx_for_call.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace {

using qiz::lc::dsa::dsa_mont_p;
using qiz::lc::dsa::dsa_mont_q;
namespace bn = qiz::lc::bn;

// Caps the retries in DSA_do_sign: a key that keeps giving a zero r or s ends in
// DSA_R_TOO_MANY_ITERATIONS instead of looping for ever.
constexpr int kMaxSignAttempts = 33;

// Pooled numbers go back to the pool as they are.
void wipe(BIGNUM* bn) {
  if (bn != nullptr) {
    // dmax counts the allocated words, so words above the current width, left by wider
    // intermediate values, are cleared too.
    OPENSSL_cleanse(bn->d, static_cast<std::size_t>(bn->dmax) * sizeof(BN_ULONG));
    BN_zero(bn);
  }
}

// The digest's leftmost bytes, as many as q has, reduced once modulo q at
// q's width: the value is below 2q since q's top byte is non-zero.
bool digest_to_scalar(BIGNUM* m, const uint8_t* digest, std::size_t digest_len, const BIGNUM* q, BN_CTX* ctx) {
  const auto width = static_cast<std::size_t>(q->width);
  BN_CTX_start(ctx);
  BIGNUM* tmp = BN_CTX_get(ctx);
  // dsa_check_key admits q of 160, 224 or 256 bits, whole bytes with the top bit set, so one
  // subtraction of q is enough. A 32-byte digest with a 160-bit q keeps its first 20 bytes; a
  // shorter digest is used whole.
  const bool ok = tmp != nullptr && BN_bin2bn(digest, std::min<std::size_t>(digest_len, BN_num_bytes(q)), m) &&
                  bn::bn_resize_words(m, width) && bn::bn_wexpand(tmp, width);
  if (ok) {
    bn::bn_reduce_once_in_place(m->d, 0, q->d, tmp->d, width);
  }
  BN_CTX_end(ctx);
  return ok;
}

// out = a b mod q through the Montgomery form, without branches on a or b.
bool mod_mul_q(BIGNUM* out, const BIGNUM* a, const BIGNUM* b, const BN_MONT_CTX* mont_q, BN_CTX* ctx) {
  // With R the Montgomery factor, the first call gives aR and the second aR * b / R = ab. out may
  // be the same number as a, as in the last step for s, but not the same as b, which the first
  // call would overwrite.
  return BN_to_montgomery(out, a, mont_q, ctx) && BN_mod_mul_montgomery(out, out, b, mont_q, ctx);
}

// One attempt: r and s from a fresh nonce; either may come out zero.
bool sign_once(BIGNUM* r, BIGNUM* s, const BIGNUM* m, const DSA* dsa, const BN_MONT_CTX* mont_p,
               const BN_MONT_CTX* mont_q, BN_CTX* ctx) {
  BN_CTX_start(ctx);
  BIGNUM* k = BN_CTX_get(ctx);
  BIGNUM* kinv = BN_CTX_get(ctx);
  BIGNUM* xr = BN_CTX_get(ctx);
  // BN_CTX_get goes on failing once it has failed, so testing the last number covers all three.
  // The draw starts at 1 because a zero k has no inverse.
  bool ok = xr != nullptr && BN_rand_range_ex(k, 1, dsa->q) &&
            BN_mod_exp_mont_consttime(r, dsa->g, k, dsa->p, ctx, mont_p);
  if (ok) {
    // g^k mod p reduced modulo q is the published r.
    qiz::lc::declassify(r->d, static_cast<std::size_t>(r->width) * sizeof(BN_ULONG));
    bn::bn_set_minimal_width(r);
    // s = (x r + m) / k mod q. bn_mod_add_consttime needs both terms already below q, which is why
    // digest_to_scalar reduced m beforehand.
    ok = BN_nnmod(r, r, dsa->q, ctx) && bn::bn_mod_inverse_secret_prime(kinv, k, dsa->q, ctx, mont_q) &&
         mod_mul_q(xr, dsa->priv_key, r, mont_q, ctx) && bn::bn_mod_add_consttime(s, xr, m, dsa->q, ctx) &&
         mod_mul_q(s, s, kinv, mont_q, ctx);
  }
  if (ok) {
    // s is published too (or, when zero, thrown away).
    qiz::lc::declassify(s->d, static_cast<std::size_t>(s->width) * sizeof(BN_ULONG));
    bn::bn_set_minimal_width(s);
  }
  // Runs on failure as well, and before BN_CTX_end gives the numbers back: k or its inverse,
  // together with the signature, would reveal the private key.
  for (BIGNUM* secret : {k, kinv, xr}) {
    wipe(secret);
  }
  BN_CTX_end(ctx);
  return ok;
}

}  // namespace

DSA_SIG* DSA_do_sign(const uint8_t* digest, size_t digest_len, const DSA* dsa) {
  if (!dsa_check_key(dsa)) {
    return nullptr;
  }
  if (dsa->priv_key == nullptr) {
    OPENSSL_PUT_ERROR(DSA, DSA_R_MISSING_PARAMETERS);
    return nullptr;
  }
  bn::CtxForCall ctx(nullptr);
  DSA_SIG* sig = DSA_SIG_new();
  BIGNUM* m = nullptr;
  const BN_MONT_CTX* mont_p = nullptr;
  const BN_MONT_CTX* mont_q = nullptr;
  bool ok = ctx.get() != nullptr && sig != nullptr && (sig->r = BN_new()) != nullptr &&
            (sig->s = BN_new()) != nullptr && (m = BN_new()) != nullptr &&
            (mont_p = dsa_mont_p(dsa, ctx.get())) != nullptr &&
            (mont_q = dsa_mont_q(dsa, ctx.get())) != nullptr &&
            digest_to_scalar(m, digest, digest_len, dsa->q, ctx.get());
  int attempts = 0;
  bool done = false;
  while (ok && !done && attempts < kMaxSignAttempts) {
    attempts++;
    // m and the Montgomery contexts serve all attempts, while r and s are overwritten. A failed
    // call ends the loop at once; only a zero r or s is worth another nonce.
    ok = sign_once(sig->r, sig->s, m, dsa, mont_p, mont_q, ctx.get());
    done = ok && !BN_is_zero(sig->r) && !BN_is_zero(sig->s);
  }
  BN_clear_free(m);
  if (!ok) {
    OPENSSL_PUT_ERROR(DSA, ERR_LIB_BN);
  } else if (!done) {
    OPENSSL_PUT_ERROR(DSA, DSA_R_TOO_MANY_ITERATIONS);
  }
  if (!done) {
    DSA_SIG_free(sig);
    return nullptr;
  }
  return sig;
}

int DSA_do_check_signature(int* out_valid, const uint8_t* digest, size_t digest_len, const DSA_SIG* sig,
                           const DSA* dsa) {
  *out_valid = 0;
  if (!dsa_check_key(dsa)) {
    return 0;
  }
  if (dsa->pub_key == nullptr) {
    OPENSSL_PUT_ERROR(DSA, DSA_R_MISSING_PARAMETERS);
    return 0;
  }
  for (const BIGNUM* value : {sig->r, sig->s}) {
    // Out-of-range values are a finished check with a negative verdict, so the return is 1 and no
    // error is raised. Without the upper bound s + q would pass wherever s does, as both have the
    // same inverse modulo q.
    if (value == nullptr || BN_is_zero(value) || BN_is_negative(value) || BN_ucmp(value, dsa->q) >= 0) {
      return 1;
    }
  }
  bn::CtxForCall ctx(nullptr);
  if (ctx.get() == nullptr) {
    OPENSSL_PUT_ERROR(DSA, ERR_LIB_BN);
    return 0;
  }
  BN_CTX_start(ctx.get());
  BIGNUM* w = BN_CTX_get(ctx.get());
  BIGNUM* m = BN_CTX_get(ctx.get());
  BIGNUM* u1 = BN_CTX_get(ctx.get());
  BIGNUM* u2 = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  const BN_MONT_CTX* mont_p = nullptr;
  const std::size_t m_len = std::min<std::size_t>(digest_len, BN_num_bits(dsa->q) / 8);
  // w = 1/s, u1 = m w, u2 = r w and v = (g^u1 y^u2 mod p) mod q, with y the public key. For a
  // genuine signature u1 + x u2 = (m + x r) / s = k, so v repeats r. m may exceed q here, because
  // BN_mod_mul reduces the product.
  const bool ok = v != nullptr && BN_mod_inverse(w, sig->s, dsa->q, ctx.get()) != nullptr &&
                  BN_bin2bn(digest, m_len, m) != nullptr && BN_mod_mul(u1, m, w, dsa->q, ctx.get()) &&
                  BN_mod_mul(u2, sig->r, w, dsa->q, ctx.get()) &&
                  (mont_p = dsa_mont_p(dsa, ctx.get())) != nullptr &&
                  BN_mod_exp2_mont(v, dsa->g, u1, dsa->pub_key, u2, dsa->p, ctx.get(), mont_p) &&
                  BN_nnmod(v, v, dsa->q, ctx.get());
  if (ok) {
    *out_valid = BN_ucmp(v, sig->r) == 0;
  } else {
    OPENSSL_PUT_ERROR(DSA, ERR_LIB_BN);
  }
  BN_CTX_end(ctx.get());
  return ok;
}

// Folds verdict and error into one result: 1 valid, 0 invalid, -1 error. Callers must compare with
// 1, since -1 also counts as true.
int DSA_do_verify(const uint8_t* digest, size_t digest_len, const DSA_SIG* sig, const DSA* dsa) {
  int valid = 0;
  if (!DSA_do_check_signature(&valid, digest, digest_len, sig, dsa)) {
    return -1;
  }
  return valid;
}
