// Montgomery contexts, the reduction a R^(-1) mod N and the product's
// dispatch among the fixed-size kernel, the word-level shapes and the
// multiply-then-reduce fallback.
#include <qiz-lc/cpu.h>
#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/thread.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"

namespace qiz::lc::bn {

namespace {

// Advanced SIMD on a core without the wide multiplier, and a whole number
// of 8-word blocks.
bool kernel_selected(std::size_t num) {
  const std::uint32_t caps = OPENSSL_armcap;
  return (caps & cpucap::kAdvancedSimd) != 0 && (caps & cpucap::kWideMultiplierCores) == 0 &&
         num % 8 == 0;
}

// The word length of bn, found without a branch on its words: for a secret
// modulus such as an RSA prime the length is public, the value is not.
std::size_t public_word_length(const BIGNUM* bn) {
  crypto_word_t length = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(bn->width); ++i) {
    length = constant_time_select_w(~constant_time_is_zero_w(bn->d[i]), i + 1, length);
  }
  return constant_time_declassify_int(length);
}

}  // namespace

void bn_mont_ctx_init(BN_MONT_CTX* mont) {
  BN_init(&mont->RR);
  BN_init(&mont->N);
  mont->n0[0] = 0;
  mont->n0[1] = 0;
}

void bn_mont_ctx_cleanup(BN_MONT_CTX* mont) {
  BN_free(&mont->RR);
  BN_free(&mont->N);
}

int bn_mont_ctx_set_N_and_n0(BN_MONT_CTX* mont, const BIGNUM* mod) {
  // The modulus may be secret: only its word length and the verdicts that
  // refuse it come out.
  const std::size_t width = public_word_length(mod);
  if (width == 0) {
    OPENSSL_PUT_ERROR(BN, BN_R_DIV_BY_ZERO);
    return 0;
  }
  if (!constant_time_declassify_int(BN_is_odd(mod))) {
    OPENSSL_PUT_ERROR(BN, BN_R_CALLED_WITH_EVEN_MODULUS);
    return 0;
  }
  if (BN_is_negative(mod)) {
    OPENSSL_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  if (width > BN_MONTGOMERY_MAX_WORDS) {
    OPENSSL_PUT_ERROR(BN, BN_R_BIGNUM_TOO_LONG);
    return 0;
  }
  if (BN_copy(&mont->N, mod) == nullptr) {
    OPENSSL_PUT_ERROR(BN, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  mont->N.width = static_cast<int>(width);
  mont->n0[0] = bn_mont_n0(&mont->N);
  mont->n0[1] = 0;
  return 1;
}

int bn_from_montgomery_in_place(BN_ULONG* r, std::size_t num_r, BN_ULONG* a, std::size_t num_a,
                                const BN_MONT_CTX* mont) {
  const BN_ULONG* n = mont->N.d;
  const auto num_n = static_cast<std::size_t>(mont->N.width);
  if (num_r != num_n || num_a != 2 * num_n) {
    OPENSSL_PUT_ERROR(BN, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
  }
  if (num_n == 0) {
    return 1;
  }
  const BN_ULONG carry = bn_mont_reduce_words(num_n, a, n, mont->n0[0]);
  bn_reduce_once(r, a + num_n, carry, n, num_n);
  return 1;
}

int BN_from_montgomery_word(BIGNUM* r, BIGNUM* t, const BN_MONT_CTX* mont) {
  if (t->neg) {
    OPENSSL_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  const auto num_n = static_cast<std::size_t>(mont->N.width);
  if (num_n == 0) {
    r->width = 0;
    r->neg = 0;
    return 1;
  }
  if (!bn_resize_words(t, 2 * num_n) || !bn_wexpand(r, num_n)) {
    return 0;
  }
  r->width = static_cast<int>(num_n);
  r->neg = 0;
  return bn_from_montgomery_in_place(r->d, num_n, t->d, 2 * num_n, mont);
}

int bn_one_to_montgomery(BIGNUM* r, const BN_MONT_CTX* mont, BN_CTX* ctx) {
  const BIGNUM* n = &mont->N;
  const auto width = static_cast<std::size_t>(n->width);
  // N may be secret; its bit length is public.
  if (width > 0 && constant_time_declassify_int(n->d[width - 1] >> (BN_BITS2 - 1)) != 0) {
    // N > R / 2, so R mod N = R - N: the two's complement of N, whose low
    // word is odd and so takes the +1 without a carry.
    if (!bn_wexpand(r, width)) {
      return 0;
    }
    r->d[0] = 0 - n->d[0];
    for (std::size_t i = 1; i < width; ++i) {
      r->d[i] = ~n->d[i];
    }
    r->width = static_cast<int>(width);
    r->neg = 0;
    return 1;
  }
  return BN_from_montgomery(r, &mont->RR, mont, ctx);
}

int bn_mont_ctx_set_RR_consttime(BN_MONT_CTX* mont, BN_CTX* ctx) {
  // N may be secret; only its word length steers the work.
  const BIGNUM* n = &mont->N;
  const auto width = static_cast<std::size_t>(n->width);
  QIZ_LC_ASSERT(width > 0);
  QIZ_LC_ASSERT(!BN_is_negative(n));
  QIZ_LC_ASSERT(constant_time_declassify_int(BN_is_odd(n)));
  QIZ_LC_ASSERT(constant_time_declassify_int(n->d[width - 1] != 0));
  // 2^(lg_big_r - 64) is below N, whose top word is not zero (for N = 1 the
  // start is 0, and so is every power). Doubling it width + 64 times gives
  // 2^(width + lg_big_r) mod N, which is 2^width in Montgomery form; six
  // Montgomery squarings raise it to (2^width)^64 = R, i.e. R^2 mod N.
  const int threshold = static_cast<int>(width);
  BN_zero(&mont->RR);
  if (!bn_resize_words(&mont->RR, width)) {
    return 0;
  }
  mont->RR.d[width - 1] = width > 1 ? 1 : 1 & ~constant_time_eq_w(n->d[0], 1);
  if (!bn_mod_lshift_consttime(&mont->RR, &mont->RR, threshold + BN_BITS2, n, ctx)) {
    return 0;
  }
  for (int i = 0; i < 6; ++i) {
    if (!BN_mod_mul_montgomery(&mont->RR, &mont->RR, &mont->RR, mont, ctx)) {
      return 0;
    }
  }
  return bn_resize_words(&mont->RR, width);
}

int bn_less_than_montgomery_R(const BIGNUM* bn, const BN_MONT_CTX* mont) {
  return !BN_is_negative(bn) &&
         bn_fits_in_words(bn, static_cast<std::size_t>(mont->N.width));
}

int BN_MONT_CTX_set_locked(BN_MONT_CTX** pmont, CRYPTO_MUTEX* lock, const BIGNUM* mod,
                           BN_CTX* ctx) {
  CRYPTO_MUTEX_lock_read(lock);
  const bool ready = *pmont != nullptr;
  CRYPTO_MUTEX_unlock_read(lock);
  if (ready) {
    return 1;
  }
  CRYPTO_MUTEX_lock_write(lock);
  // Another thread may have built it between the two locks.
  if (*pmont == nullptr) {
    *pmont = BN_MONT_CTX_new_for_modulus(mod, ctx);
  }
  const int ok = *pmont != nullptr;
  CRYPTO_MUTEX_unlock_write(lock);
  return ok;
}

}  // namespace qiz::lc::bn

using namespace qiz::lc::bn;

BN_MONT_CTX* BN_MONT_CTX_new() {
  auto* mont = static_cast<BN_MONT_CTX*>(OPENSSL_malloc(sizeof(BN_MONT_CTX)));
  if (mont != nullptr) {
    bn_mont_ctx_init(mont);
  }
  return mont;
}

void BN_MONT_CTX_free(BN_MONT_CTX* mont) {
  if (mont == nullptr) {
    return;
  }
  bn_mont_ctx_cleanup(mont);
  OPENSSL_free(mont);
}

BN_MONT_CTX* BN_MONT_CTX_copy(BN_MONT_CTX* to, const BN_MONT_CTX* from) {
  if (to == from) {
    return to;
  }
  if (BN_copy(&to->RR, &from->RR) == nullptr || BN_copy(&to->N, &from->N) == nullptr) {
    return nullptr;
  }
  to->n0[0] = from->n0[0];
  to->n0[1] = from->n0[1];
  return to;
}

int BN_MONT_CTX_set(BN_MONT_CTX* mont, const BIGNUM* mod, BN_CTX* ctx) {
  if (!bn_mont_ctx_set_N_and_n0(mont, mod)) {
    return 0;
  }
  BN_CTX* own_ctx = nullptr;
  if (ctx == nullptr) {
    own_ctx = BN_CTX_new();
    ctx = own_ctx;
  }
  // RR = 2^(2 * 64 w) mod N; w is at most 1024 words, so the bit index fits.
  const int width = mont->N.width;
  BN_zero(&mont->RR);
  const int ok = ctx != nullptr && BN_set_bit(&mont->RR, 2 * BN_BITS2 * width) &&
                 BN_mod(&mont->RR, &mont->RR, &mont->N, ctx) &&
                 bn_resize_words(&mont->RR, static_cast<std::size_t>(width));
  BN_CTX_free(own_ctx);
  return ok;
}

BN_MONT_CTX* BN_MONT_CTX_new_for_modulus(const BIGNUM* mod, BN_CTX* ctx) {
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  if (mont == nullptr || !BN_MONT_CTX_set(mont, mod, ctx)) {
    BN_MONT_CTX_free(mont);
    return nullptr;
  }
  return mont;
}

BN_MONT_CTX* BN_MONT_CTX_new_consttime(const BIGNUM* mod, BN_CTX* ctx) {
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  BN_CTX* own_ctx = ctx == nullptr ? BN_CTX_new() : nullptr;
  BN_CTX* const pool = ctx == nullptr ? own_ctx : ctx;
  if (mont == nullptr || pool == nullptr || !bn_mont_ctx_set_N_and_n0(mont, mod) ||
      !bn_mont_ctx_set_RR_consttime(mont, pool)) {
    BN_MONT_CTX_free(mont);
    mont = nullptr;
  }
  BN_CTX_free(own_ctx);
  return mont;
}

int BN_mod_mul_montgomery(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BN_MONT_CTX* mont,
                          BN_CTX* ctx) {
  if (a->neg || b->neg) {
    OPENSSL_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  const int num = mont->N.width;
  if (num >= 2 && a->width == num && b->width == num) {
    const auto words = static_cast<std::size_t>(num);
    QIZ_LC_ASSERT(words <= BN_MONTGOMERY_MAX_WORDS);
    // r may be a or b: their words are read only after r is enlarged.
    if (!bn_wexpand(r, words)) {
      return 0;
    }
    if (kernel_selected(words)) {
      bn_mont_record_path(MontPath::kKernel);
      bn_mul_mont_karatsuba(r->d, a->d, b->d, mont->N.d, mont->n0[0], words);
    } else {
      QIZ_LC_ASSERT(bn_mul_mont(r->d, a->d, b->d, mont->N.d, mont->n0, words));
    }
    r->width = num;
    r->neg = 0;
    return 1;
  }
  bn_mont_record_path(MontPath::kPortable);
  BN_CTX_start(ctx);
  BIGNUM* t = BN_CTX_get(ctx);
  const int ok = t != nullptr &&
                 (a == b ? bn_sqr_consttime(t, a, ctx) : bn_mul_consttime(t, a, b, ctx)) &&
                 BN_from_montgomery_word(r, t, mont);
  BN_CTX_end(ctx);
  return ok;
}

int BN_to_montgomery(BIGNUM* r, const BIGNUM* a, const BN_MONT_CTX* mont, BN_CTX* ctx) {
  return BN_mod_mul_montgomery(r, a, &mont->RR, mont, ctx);
}

int BN_from_montgomery(BIGNUM* r, const BIGNUM* a, const BN_MONT_CTX* mont, BN_CTX* ctx) {
  BN_CTX_start(ctx);
  BIGNUM* t = BN_CTX_get(ctx);
  const int ok = t != nullptr && BN_copy(t, a) != nullptr && BN_from_montgomery_word(r, t, mont);
  BN_CTX_end(ctx);
  return ok;
}
