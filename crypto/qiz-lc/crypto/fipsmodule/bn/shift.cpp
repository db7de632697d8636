// Bit operations and shifts.
#include <cstring>

#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

void bn_rshift_words(BN_ULONG* r, const BN_ULONG* a, unsigned shift, std::size_t num) {
  const std::size_t shift_words = shift / BN_BITS2;
  const unsigned shift_bits = shift % BN_BITS2;
  if (shift_words >= num) {
    std::memset(r, 0, sizeof(BN_ULONG) * num);
    return;
  }
  const std::size_t kept = num - shift_words;
  if (shift_bits == 0) {
    std::memmove(r, a + shift_words, sizeof(BN_ULONG) * kept);
  } else {
    for (std::size_t i = 0; i + 1 < kept; ++i) {
      r[i] = (a[i + shift_words] >> shift_bits) | (a[i + shift_words + 1] << (BN_BITS2 - shift_bits));
    }
    r[kept - 1] = a[num - 1] >> shift_bits;
  }
  std::memset(r + kept, 0, sizeof(BN_ULONG) * shift_words);
}

void bn_rshift1_words(BN_ULONG* r, const BN_ULONG* a, std::size_t num) {
  if (num == 0) {
    return;
  }
  for (std::size_t i = 0; i + 1 < num; ++i) {
    r[i] = (a[i] >> 1) | (a[i + 1] << (BN_BITS2 - 1));
  }
  r[num - 1] = a[num - 1] >> 1;
}

int bn_rshift_secret_shift(BIGNUM* r, const BIGNUM* a, unsigned n, BN_CTX* ctx) {
  BN_CTX_start(ctx);
  BIGNUM* shifted = BN_CTX_get(ctx);
  const int ok = shifted != nullptr && BN_copy(r, a) != nullptr &&
                 bn_wexpand(shifted, static_cast<std::size_t>(r->width));
  if (ok) {
    const auto width = static_cast<std::size_t>(r->width);
    // One conditional shift by 2^i per bit of n that can matter.
    for (unsigned i = 0; ((width * BN_BITS2) >> i) != 0; ++i) {
      bn_rshift_words(shifted->d, r->d, 1u << i, width);
      bn_select_words(r->d, constant_time_mask_w((n >> i) & 1), shifted->d, r->d, width);
    }
  }
  BN_CTX_end(ctx);
  return ok;
}

}  // namespace qiz::lc::bn

int BN_set_bit(BIGNUM* a, int n) {
  if (n < 0) {
    return 0;
  }
  const int word = n / BN_BITS2;
  if (a->width <= word) {
    if (!qiz::lc::bn::bn_resize_words(a, static_cast<std::size_t>(word) + 1)) {
      return 0;
    }
  }
  a->d[word] |= BN_ULONG{1} << (n % BN_BITS2);
  return 1;
}

int BN_is_bit_set(const BIGNUM* a, int n) {
  if (n < 0) {
    return 0;
  }
  return qiz::lc::bn::bn_is_bit_set_words(a->d, static_cast<std::size_t>(a->width),
                                          static_cast<std::size_t>(n));
}

int BN_mask_bits(BIGNUM* a, int n) {
  if (n < 0) {
    return 0;
  }
  const int word = n / BN_BITS2;
  const int bit = n % BN_BITS2;
  if (word >= a->width) {
    return 1;
  }
  if (bit == 0) {
    a->width = word;
  } else {
    a->width = word + 1;
    a->d[word] &= ~(~BN_ULONG{0} << bit);
  }
  qiz::lc::bn::bn_set_minimal_width(a);
  return 1;
}

int BN_lshift(BIGNUM* r, const BIGNUM* a, int n) {
  if (n < 0) {
    OPENSSL_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  const auto width = static_cast<std::size_t>(a->width);
  const auto shift_words = static_cast<std::size_t>(n / BN_BITS2);
  const int shift_bits = n % BN_BITS2;
  if (!qiz::lc::bn::bn_wexpand(r, width + shift_words + 1)) {
    return 0;
  }
  r->neg = a->neg;
  BN_ULONG* t = r->d;
  const BN_ULONG* f = a->d;
  // From the top down, so that r may be a.
  t[width + shift_words] = 0;
  for (std::size_t i = width; i-- > 0;) {
    const BN_ULONG word = f[i];
    if (shift_bits != 0) {
      t[shift_words + i + 1] |= word >> (BN_BITS2 - shift_bits);
    }
    t[shift_words + i] = word << shift_bits;
  }
  std::memset(t, 0, sizeof(BN_ULONG) * shift_words);
  r->width = static_cast<int>(width + shift_words + 1);
  qiz::lc::bn::bn_set_minimal_width(r);
  return 1;
}

int BN_lshift1(BIGNUM* r, const BIGNUM* a) {
  const auto width = static_cast<std::size_t>(a->width);
  if (!qiz::lc::bn::bn_wexpand(r, width + 1)) {
    return 0;
  }
  BN_ULONG carry = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const BN_ULONG word = a->d[i];
    r->d[i] = (word << 1) | carry;
    carry = word >> (BN_BITS2 - 1);
  }
  r->d[width] = carry;
  r->width = static_cast<int>(width + carry);
  r->neg = a->neg;
  return 1;
}

int BN_rshift(BIGNUM* r, const BIGNUM* a, int n) {
  if (n < 0) {
    OPENSSL_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  if (!qiz::lc::bn::bn_wexpand(r, static_cast<std::size_t>(a->width))) {
    return 0;
  }
  qiz::lc::bn::bn_rshift_words(r->d, a->d, static_cast<unsigned>(n),
                               static_cast<std::size_t>(a->width));
  r->neg = a->neg;
  r->width = a->width;
  qiz::lc::bn::bn_set_minimal_width(r);
  return 1;
}

int BN_rshift1(BIGNUM* r, const BIGNUM* a) {
  if (!qiz::lc::bn::bn_wexpand(r, static_cast<std::size_t>(a->width))) {
    return 0;
  }
  qiz::lc::bn::bn_rshift1_words(r->d, a->d, static_cast<std::size_t>(a->width));
  r->neg = a->neg;
  r->width = a->width;
  qiz::lc::bn::bn_set_minimal_width(r);
  return 1;
}
