// Division: a variable-time schoolbook division for public numbers, the
// remainders built on it, and a constant-time binary long division.
#include <algorithm>

#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

namespace {

using Wide = crypto_dword_t;

// The quotient digit of the window u[0 .. n] by v (n words, top bit set),
// u[n] <= v[n-1]: estimated from the top words, refined with the next one,
// and corrected once more after the subtraction. u becomes the remainder.
BN_ULONG divide_window(BN_ULONG* u, const BN_ULONG* v, std::size_t n, BN_ULONG* product) {
  const BN_ULONG d0 = v[n - 1];
  const BN_ULONG d1 = n > 1 ? v[n - 2] : 0;
  const BN_ULONG hi = u[n];
  const BN_ULONG lo = u[n - 1];
  const BN_ULONG third = n > 1 ? u[n - 2] : 0;
  BN_ULONG q;
  BN_ULONG rm;
  bool rm_overflowed = false;
  if (hi == d0) {
    q = ~BN_ULONG{0};
    rm = lo + d0;
    rm_overflowed = rm < d0;
  } else {
    const Wide top = (static_cast<Wide>(hi) << 64) | lo;
    q = static_cast<BN_ULONG>(top / d0);
    rm = static_cast<BN_ULONG>(top % d0);
  }
  while (!rm_overflowed &&
         static_cast<Wide>(d1) * q > ((static_cast<Wide>(rm) << 64) | third)) {
    --q;
    rm += d0;
    rm_overflowed = rm < d0;
  }
  product[n] = bn_mul_words(product, v, n, q);
  if (bn_sub_words(u, u, product, n + 1)) {
    --q;
    u[n] += bn_add_words(u, u, v, n);
  }
  return q;
}

// |numerator| = q * |divisor| + rem on trimmed, non-negative scratch numbers.
int divide_magnitudes(BIGNUM* q, BIGNUM* rem, const BIGNUM* numerator, const BIGNUM* divisor,
                      BN_CTX* ctx) {
  const unsigned shift = (BN_BITS2 - BN_num_bits(divisor) % BN_BITS2) % BN_BITS2;
  BIGNUM* sdiv = BN_CTX_get(ctx);
  BIGNUM* product = BN_CTX_get(ctx);
  if (product == nullptr || !BN_lshift(sdiv, divisor, static_cast<int>(shift)) ||
      !BN_lshift(rem, numerator, static_cast<int>(shift))) {
    return 0;
  }
  bn_set_minimal_width(sdiv);
  bn_set_minimal_width(rem);
  sdiv->neg = 0;
  rem->neg = 0;
  const auto n = static_cast<std::size_t>(sdiv->width);
  // One zero word on top keeps every window's top word below the divisor's.
  const std::size_t u_len = std::max(static_cast<std::size_t>(rem->width), n) + 1;
  if (!bn_resize_words(rem, u_len) || !bn_wexpand(product, n + 1) ||
      !bn_wexpand(q, u_len - n)) {
    return 0;
  }
  for (std::size_t j = u_len - n; j-- > 0;) {
    q->d[j] = divide_window(rem->d + j, sdiv->d, n, product->d);
  }
  q->width = static_cast<int>(u_len - n);
  q->neg = 0;
  bn_set_minimal_width(q);
  bn_set_minimal_width(rem);
  return BN_rshift(rem, rem, static_cast<int>(shift));
}

// BN_num_bits without branching on the words.
unsigned bit_length_consttime(const BIGNUM* bn) {
  unsigned bits = 0;
  for (int i = 0; i < bn->width; ++i) {
    const crypto_word_t nonzero = ~constant_time_is_zero_w(bn->d[i]);
    const unsigned here = static_cast<unsigned>(i) * BN_BITS2 + BN_num_bits_word(bn->d[i]);
    bits = static_cast<unsigned>(constant_time_select_w(nonzero, here, bits));
  }
  return bits;
}

}  // namespace

int bn_div_consttime(BIGNUM* quotient, BIGNUM* remainder, const BIGNUM* numerator,
                     const BIGNUM* divisor, unsigned divisor_min_bits, BN_CTX* ctx) {
  if (numerator->neg || divisor->neg) {
    OPENSSL_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  if (constant_time_declassify_int(BN_is_zero(divisor))) {
    OPENSSL_PUT_ERROR(BN, BN_R_DIV_BY_ZERO);
    return 0;
  }
  QIZ_LC_ASSERT(
      constant_time_declassify_int(divisor_min_bits <= bit_length_consttime(divisor)));
  const auto num_width = static_cast<std::size_t>(numerator->width);
  const auto div_width = static_cast<std::size_t>(divisor->width);
  BN_CTX_start(ctx);
  const auto scratch_unless_free = [&](BIGNUM* out) {
    return out == nullptr || out == numerator || out == divisor ? BN_CTX_get(ctx) : out;
  };
  BIGNUM* q = scratch_unless_free(quotient);
  BIGNUM* r = scratch_unless_free(remainder);
  BIGNUM* tmp = BN_CTX_get(ctx);
  int ok = q != nullptr && r != nullptr && tmp != nullptr && bn_wexpand(q, num_width) &&
           bn_wexpand(r, div_width) && bn_wexpand(tmp, div_width);
  if (ok) {
    std::fill(q->d, q->d + num_width, BN_ULONG{0});
    std::fill(r->d, r->d + div_width, BN_ULONG{0});
    // Whole top words below the divisor's known length need no reduction.
    std::size_t initial_words = 0;
    if (divisor_min_bits > 0) {
      initial_words = std::min(num_width, static_cast<std::size_t>(divisor_min_bits - 1) / BN_BITS2);
      std::copy(numerator->d + num_width - initial_words, numerator->d + num_width, r->d);
    }
    for (std::size_t i = num_width - initial_words; i-- > 0;) {
      for (int bit = BN_BITS2 - 1; bit >= 0; --bit) {
        BN_ULONG carry = bn_add_words(r->d, r->d, r->d, div_width);
        r->d[0] |= (numerator->d[i] >> bit) & 1;
        const BN_ULONG kept = bn_reduce_once_in_place(r->d, carry, divisor->d, tmp->d, div_width);
        q->d[i] |= (~kept & 1) << bit;
      }
    }
    q->width = static_cast<int>(num_width);
    q->neg = 0;
    r->width = static_cast<int>(div_width);
    r->neg = 0;
    ok = (quotient == nullptr || quotient == q || BN_copy(quotient, q) != nullptr) &&
         (remainder == nullptr || remainder == r || BN_copy(remainder, r) != nullptr);
  }
  BN_CTX_end(ctx);
  return ok;
}

}  // namespace qiz::lc::bn

int BN_div(BIGNUM* quotient, BIGNUM* rem, const BIGNUM* numerator, const BIGNUM* divisor,
           BN_CTX* ctx) {
  if (BN_is_zero(divisor)) {
    OPENSSL_PUT_ERROR(BN, BN_R_DIV_BY_ZERO);
    return 0;
  }
  const int numerator_neg = numerator->neg;
  const int quotient_neg = numerator->neg ^ divisor->neg;
  BN_CTX_start(ctx);
  BIGNUM* q = BN_CTX_get(ctx);
  BIGNUM* r = BN_CTX_get(ctx);
  int ok = r != nullptr && qiz::lc::bn::divide_magnitudes(q, r, numerator, divisor, ctx);
  if (ok) {
    // Zero stays non-negative.
    BN_set_negative(q, quotient_neg);
    BN_set_negative(r, numerator_neg);
    ok = (quotient == nullptr || BN_copy(quotient, q) != nullptr) &&
         (rem == nullptr || BN_copy(rem, r) != nullptr);
  }
  BN_CTX_end(ctx);
  return ok;
}

int BN_mod(BIGNUM* rem, const BIGNUM* numerator, const BIGNUM* divisor, BN_CTX* ctx) {
  return BN_div(nullptr, rem, numerator, divisor, ctx);
}

int BN_nnmod(BIGNUM* r, const BIGNUM* m, const BIGNUM* d, BN_CTX* ctx) {
  if (r == d) {
    // The remainder would overwrite the divisor the range step below still needs.
    BN_CTX_start(ctx);
    BIGNUM* divisor = BN_CTX_get(ctx);
    const int ok =
        divisor != nullptr && BN_copy(divisor, d) != nullptr && BN_nnmod(r, m, divisor, ctx);
    BN_CTX_end(ctx);
    return ok;
  }
  if (!BN_mod(r, m, d, ctx)) {
    return 0;
  }
  if (!r->neg) {
    return 1;
  }
  // r is in (-|d|, 0): one step of |d| brings it into range.
  return d->neg ? BN_sub(r, r, d) : BN_add(r, r, d);
}

int BN_mod_mul(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m, BN_CTX* ctx) {
  BN_CTX_start(ctx);
  BIGNUM* t = BN_CTX_get(ctx);
  const int ok = t != nullptr && (a == b ? BN_sqr(t, a, ctx) : BN_mul(t, a, b, ctx)) &&
                 BN_nnmod(r, t, m, ctx);
  BN_CTX_end(ctx);
  return ok;
}

int BN_mod_sqr(BIGNUM* r, const BIGNUM* a, const BIGNUM* m, BN_CTX* ctx) {
  // The square goes to scratch, not r, which may be m.
  return BN_mod_mul(r, a, a, m, ctx);
}
