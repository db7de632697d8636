// Constant-time modular addition and subtraction for reduced operands at the
// modulus's width: masked selection and one conditional subtraction.
#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

void bn_select_words(BN_ULONG* r, BN_ULONG mask, const BN_ULONG* a, const BN_ULONG* b,
                     std::size_t num) {
  for (std::size_t i = 0; i < num; ++i) {
    r[i] = constant_time_select_w(mask, a[i], b[i]);
  }
}

BN_ULONG bn_reduce_once(BN_ULONG* r, const BN_ULONG* a, BN_ULONG carry, const BN_ULONG* m,
                        std::size_t num) {
  QIZ_LC_ASSERT(r != a);
  // The value is below 2m, so after subtracting m the carry word is 0
  // (a - m fits) or all ones (it went negative and a is the answer).
  carry -= bn_sub_words(r, a, m, num);
  QIZ_LC_ASSERT(constant_time_declassify_int(carry + 1 <= 1));
  bn_select_words(r, carry, a, r, num);
  return carry;
}

BN_ULONG bn_reduce_once_in_place(BN_ULONG* r, BN_ULONG carry, const BN_ULONG* m, BN_ULONG* tmp,
                                 std::size_t num) {
  carry -= bn_sub_words(tmp, r, m, num);
  QIZ_LC_ASSERT(constant_time_declassify_int(carry + 1 <= 1));
  bn_select_words(r, carry, r, tmp, num);
  return carry;
}

void bn_mod_add_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* m,
                      BN_ULONG* tmp, std::size_t num) {
  const BN_ULONG carry = bn_add_words(r, a, b, num);
  bn_reduce_once_in_place(r, carry, m, tmp, num);
}

void bn_mod_sub_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* m,
                      BN_ULONG* tmp, std::size_t num) {
  const BN_ULONG borrow = bn_sub_words(r, a, b, num);
  bn_add_words(tmp, r, m, num);
  bn_select_words(r, 0 - borrow, tmp, r, num);
}

namespace {

using WordOp = void (*)(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* m,
                        BN_ULONG* tmp, std::size_t num);

// a and b brought to m's width, a scratch array from the pool, r at m's width.
int mod_words_consttime(WordOp op, BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m,
                        BN_CTX* ctx) {
  const auto num = static_cast<std::size_t>(m->width);
  BN_CTX_start(ctx);
  a = bn_resized_from_ctx(a, num, ctx);
  b = a == nullptr ? nullptr : bn_resized_from_ctx(b, num, ctx);
  BIGNUM* tmp = b == nullptr ? nullptr : BN_CTX_get(ctx);
  const int ok = tmp != nullptr && bn_wexpand(r, num) && bn_wexpand(tmp, num);
  if (ok) {
    op(r->d, a->d, b->d, m->d, tmp->d, num);
    r->width = static_cast<int>(num);
    r->neg = 0;
  }
  BN_CTX_end(ctx);
  return ok;
}

}  // namespace

int bn_mod_add_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m,
                         BN_CTX* ctx) {
  return mod_words_consttime(bn_mod_add_words, r, a, b, m, ctx);
}

int bn_mod_sub_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m,
                         BN_CTX* ctx) {
  return mod_words_consttime(bn_mod_sub_words, r, a, b, m, ctx);
}

int bn_mod_lshift1_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* m, BN_CTX* ctx) {
  return bn_mod_add_consttime(r, a, a, m, ctx);
}

int bn_mod_lshift_consttime(BIGNUM* r, const BIGNUM* a, int n, const BIGNUM* m, BN_CTX* ctx) {
  const auto num = static_cast<std::size_t>(m->width);
  if (BN_copy(r, a) == nullptr || !bn_resize_words(r, num)) {
    return 0;
  }
  BN_CTX_start(ctx);
  BIGNUM* tmp = BN_CTX_get(ctx);
  const int ok = tmp != nullptr && bn_wexpand(tmp, num);
  if (ok) {
    for (int i = 0; i < n; ++i) {
      bn_mod_add_words(r->d, r->d, r->d, m->d, tmp->d, num);
    }
    r->neg = 0;
  }
  BN_CTX_end(ctx);
  return ok;
}

}  // namespace qiz::lc::bn
