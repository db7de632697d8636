// The DH object: lifetime, accessors, key generation and the shared secret.
#include <initializer_list>

#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/ctx_for_call.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/dh/internal.hpp"

namespace {

using qiz::lc::bn::BN_MONT_CTX_set_locked;
using qiz::lc::bn::CtxForCall;

// The context is built at most once for a given p and kept in dh, which owns it. Callers must not
// free the result, and it stays valid only until DH_set0_pqg or DH_free drops it.
const BN_MONT_CTX* mont_p(DH* dh, BN_CTX* ctx) {
  return BN_MONT_CTX_set_locked(&dh->method_mont_p, &dh->method_mont_p_lock, dh->p, ctx)
             ? dh->method_mont_p
             : nullptr;
}

// x uniform in [1, q), or without q below 2^priv_length or p / 2.
int draw_private_key(const DH* dh, BIGNUM* x, BN_CTX* ctx) {
  if (dh->q != nullptr) {
    return BN_rand_range_ex(x, 1, dh->q);
  }
  BN_CTX_start(ctx);
  BIGNUM* bound = BN_CTX_get(ctx);
  const unsigned p_bits = BN_num_bits(dh->p);
  int ok = bound != nullptr;
  // priv_length counts only while it is below p_bits - 1. With p = 23 (5 bits), a priv_length of 3
  // sets the bound to 8 and draws x from 1 to 7; 4 or more falls back to 23 >> 1 = 11 and draws
  // from 1 to 10.
  const bool short_key = dh->priv_length != 0 && dh->priv_length < p_bits - 1;
  if (ok && short_key) {
    BN_zero(bound);
    ok = BN_set_bit(bound, static_cast<int>(dh->priv_length));
  } else if (ok) {
    ok = BN_rshift1(bound, dh->p);
  }
  ok = ok && BN_rand_range_ex(x, 1, bound);
  // The draw has the bound's width, a word more than 2^priv_length needs
  // when priv_length is a multiple of 64: the exponentiation's time follows
  // the width, so trim it to what priv_length (public) calls for.
  if (ok && short_key) {
    // Rounds up to whole words: 256 bits give (256 + 63) / 64 = 4 words, while the bound 2^256
    // fills five. Since x is below the bound, the word dropped is zero.
    ok = qiz::lc::bn::bn_resize_words(x, (dh->priv_length + BN_BITS2 - 1) / BN_BITS2);
  }
  BN_CTX_end(ctx);
  return ok;
}

// Compares without branching on the secret; only the verdict is revealed.
bool is_degenerate_secret(const BIGNUM* secret, const BIGNUM* one, const BIGNUM* p_minus_1) {
  // The bitwise | evaluates all three tests; || would stop at the first hit and let the timing
  // tell which one matched.
  const int degenerate =
      BN_is_zero(secret) | BN_equal_consttime(secret, one) | BN_equal_consttime(secret, p_minus_1);
  return qiz::lc::constant_time_declassify_int(degenerate) != 0;
}

// Writes the secret with write_secret; -1 on any failure.
template <typename Write>
int compute_key_bytes(uint8_t* out, const BIGNUM* peer_key, DH* dh, Write write_secret) {
  CtxForCall ctx(nullptr);
  if (ctx.get() == nullptr) {
    return -1;
  }
  BN_CTX_start(ctx.get());
  BIGNUM* secret = BN_CTX_get(ctx.get());
  int written = -1;
  if (secret != nullptr && dh_compute_key(dh, secret, peer_key, ctx.get())) {
    // The secret is a scratch number of ctx, so it has to be written out before BN_CTX_end gives
    // it back.
    written = write_secret(out, secret);
  }
  BN_CTX_end(ctx.get());
  return written;
}

}  // namespace

DH* DH_new(void) {
  // Zeroed memory leaves every number null, which the other functions read as not set, and
  // priv_length at 0.
  auto* dh = static_cast<DH*>(OPENSSL_zalloc(sizeof(DH)));
  if (dh == nullptr) {
    return nullptr;
  }
  CRYPTO_MUTEX_init(&dh->method_mont_p_lock);
  dh->references = 1;
  return dh;
}

void DH_free(DH* dh) {
  // Only the call that drops the last reference goes on to free the contents.
  if (dh == nullptr || !CRYPTO_refcount_dec_and_test_zero(&dh->references)) {
    return;
  }
  BN_MONT_CTX_free(dh->method_mont_p);
  for (BIGNUM* number : {dh->p, dh->g, dh->q, dh->pub_key, dh->priv_key}) {
    BN_clear_free(number);
  }
  CRYPTO_MUTEX_cleanup(&dh->method_mont_p_lock);
  OPENSSL_free(dh);
}

const BIGNUM* DH_get0_p(const DH* dh) { return dh->p; }

const BIGNUM* DH_get0_g(const DH* dh) { return dh->g; }

const BIGNUM* DH_get0_q(const DH* dh) { return dh->q; }

const BIGNUM* DH_get0_pub_key(const DH* dh) { return dh->pub_key; }

unsigned DH_num_bits(const DH* dh) { return BN_num_bits(dh->p); }

// Rounds up to whole bytes: 23 has 5 bits and takes 1 byte, 65537 has 17 bits and takes 3.
int DH_size(const DH* dh) { return static_cast<int>(BN_num_bytes(dh->p)); }

int DH_set0_pqg(DH* dh, BIGNUM* p, BIGNUM* q, BIGNUM* g) {
  // A null argument means keep the current value, so p and g may be null only when already set.
  // The refusal comes before any change, leaving the caller the owner of all arguments; on success
  // dh owns those that were passed.
  if ((dh->p == nullptr && p == nullptr) || (dh->g == nullptr && g == nullptr)) {
    return 0;
  }
  const struct {
    BIGNUM** field;
    BIGNUM* value;
  } updates[] = {{&dh->p, p}, {&dh->q, q}, {&dh->g, g}};
  for (const auto& update : updates) {
    if (update.value != nullptr) {
      BN_free(*update.field);
      *update.field = update.value;
    }
  }
  // The cached context belongs to the old p.
  BN_MONT_CTX_free(dh->method_mont_p);
  // Null makes the next mont_p call build a context for the new p. The key pair is left as it was.
  dh->method_mont_p = nullptr;
  return 1;
}

// Keeps a private key that is already set and only recomputes the public value; otherwise it draws
// one. New numbers are stored in dh only after every step has succeeded.
int DH_generate_key(DH* dh) {
  if (!dh_check_params_fast(dh)) {
    return 0;
  }
  CtxForCall ctx(nullptr);
  BIGNUM* priv_key = dh->priv_key != nullptr ? dh->priv_key : BN_new();
  BIGNUM* pub_key = dh->pub_key != nullptr ? dh->pub_key : BN_new();
  const BN_MONT_CTX* mont = nullptr;
  const bool ok = ctx.get() != nullptr && priv_key != nullptr && pub_key != nullptr &&
                  (mont = mont_p(dh, ctx.get())) != nullptr &&
                  (dh->priv_key != nullptr || draw_private_key(dh, priv_key, ctx.get())) &&
                  BN_mod_exp_mont_consttime(pub_key, dh->g, priv_key, dh->p, ctx.get(), mont);
  if (!ok) {
    OPENSSL_PUT_ERROR(DH, ERR_LIB_BN);
    // A pointer that differs from the field was allocated by this call and is freed here; one that
    // dh already held stays with dh.
    if (priv_key != dh->priv_key) {
      BN_clear_free(priv_key);
    }
    if (pub_key != dh->pub_key) {
      BN_free(pub_key);
    }
    return 0;
  }
  dh->priv_key = priv_key;
  dh->pub_key = pub_key;
  return 1;
}

// The parameters, the private key and the peer value are checked in that order before any secret
// is computed. The content of out counts only when the result is 1.
int dh_compute_key(DH* dh, BIGNUM* out, const BIGNUM* peer_key, BN_CTX* ctx) {
  if (!dh_check_params_fast(dh)) {
    return 0;
  }
  if (dh->priv_key == nullptr) {
    OPENSSL_PUT_ERROR(DH, DH_R_NO_PRIVATE_VALUE);
    return 0;
  }
  int flags = 0;
  // A refused peer value still makes the check return 1, with the reason in flags, so both have to
  // be tested.
  if (!DH_check_pub_key(dh, peer_key, &flags) || flags != 0) {
    OPENSSL_PUT_ERROR(DH, DH_R_INVALID_PUBKEY);
    return 0;
  }
  BN_CTX_start(ctx);
  BIGNUM* p_minus_1 = BN_CTX_get(ctx);
  BIGNUM* one = BN_CTX_get(ctx);
  const BN_MONT_CTX* mont = nullptr;
  int ok = 0;
  // Once BN_CTX_get fails, later calls on the same frame fail too, so testing the last number
  // covers p_minus_1 as well.
  if (one == nullptr || (mont = mont_p(dh, ctx)) == nullptr ||
      !BN_mod_exp_mont_consttime(out, peer_key, dh->priv_key, dh->p, ctx, mont) ||
      !BN_copy(p_minus_1, dh->p) || !BN_sub_word(p_minus_1, 1) || !BN_one(one)) {
    OPENSSL_PUT_ERROR(DH, ERR_LIB_BN);
  } else if (is_degenerate_secret(out, one, p_minus_1)) {
    // A secret of 0, 1 or p - 1 tells the peer chose a small-order value.
    OPENSSL_PUT_ERROR(DH, DH_R_INVALID_PUBKEY);
  } else {
    ok = 1;
  }
  BN_CTX_end(ctx);
  return ok;
}

// Returns the secret's length without leading zero bytes, so it can vary between calls. The buffer
// still needs DH_size(dh) bytes, because the secret may be as wide as p.
int DH_compute_key(uint8_t* out, const BIGNUM* peer_key, DH* dh) {
  return compute_key_bytes(out, peer_key, dh, [](uint8_t* to, const BIGNUM* secret) {
    return static_cast<int>(BN_bn2bin(secret, to));
  });
}

// Always fills DH_size(dh) bytes on success, with zeros in front of a short secret.
int DH_compute_key_padded(uint8_t* out, const BIGNUM* peer_key, DH* dh) {
  const int size = DH_size(dh);
  return compute_key_bytes(out, peer_key, dh, [size](uint8_t* to, const BIGNUM* secret) {
    return BN_bn2bin_padded(to, static_cast<std::size_t>(size), secret) ? size : -1;
  });
}
