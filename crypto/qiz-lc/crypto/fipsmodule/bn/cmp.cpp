// Comparisons and tests of numbers and word arrays. The _consttime and word
// routines compute with masks; the rest are for public values.
#include <algorithm>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {
namespace {

// OR of words [from, to) of a.
BN_ULONG or_of_words(const BN_ULONG* a, std::size_t from, std::size_t to) {
  BN_ULONG mask = 0;
  for (std::size_t i = from; i < to; ++i) {
    mask |= a[i];
  }
  return mask;
}

}  // namespace

int bn_cmp_words_consttime(const BN_ULONG* a, std::size_t a_len, const BN_ULONG* b,
                           std::size_t b_len) {
  const std::size_t common = std::min(a_len, b_len);
  int ret = 0;
  for (std::size_t i = 0; i < common; ++i) {
    const crypto_word_t eq = constant_time_eq_w(a[i], b[i]);
    const crypto_word_t lt = constant_time_lt_w(a[i], b[i]);
    ret = constant_time_select_int(eq, ret, constant_time_select_int(lt, -1, 1));
  }
  // Lengths are public; the surplus words' values are not.
  if (a_len < b_len) {
    ret = constant_time_select_int(constant_time_is_zero_w(or_of_words(b, common, b_len)), ret, -1);
  } else if (b_len < a_len) {
    ret = constant_time_select_int(constant_time_is_zero_w(or_of_words(a, common, a_len)), ret, 1);
  }
  return ret;
}

int bn_less_than_words(const BN_ULONG* a, const BN_ULONG* b, std::size_t len) {
  const int cmp = bn_cmp_words_consttime(a, len, b, len);
  return static_cast<int>(constant_time_msb_w(static_cast<crypto_word_t>(cmp)) & 1);
}

int bn_fits_in_words(const BIGNUM* bn, std::size_t num) {
  const BN_ULONG mask = or_of_words(bn->d, num, static_cast<std::size_t>(bn->width));
  return static_cast<int>(constant_time_is_zero_w(mask) & 1);
}

int bn_is_bit_set_words(const BN_ULONG* a, std::size_t num, std::size_t bit) {
  const std::size_t word = bit / BN_BITS2;
  if (word >= num) {
    return 0;
  }
  return static_cast<int>((a[word] >> (bit % BN_BITS2)) & 1);
}

}  // namespace qiz::lc::bn

using qiz::lc::crypto_word_t;

int BN_ucmp(const BIGNUM* a, const BIGNUM* b) {
  return qiz::lc::bn::bn_cmp_words_consttime(a->d, static_cast<std::size_t>(a->width), b->d,
                                             static_cast<std::size_t>(b->width));
}

int BN_cmp(const BIGNUM* a, const BIGNUM* b) {
  // A null operand sorts above every number.
  if (a == nullptr || b == nullptr) {
    if (a != nullptr) {
      return -1;
    }
    return b != nullptr ? 1 : 0;
  }
  if (a->neg != b->neg) {
    return a->neg ? -1 : 1;
  }
  const int magnitude = BN_ucmp(a, b);
  return a->neg ? -magnitude : magnitude;
}

int BN_cmp_word(const BIGNUM* a, BN_ULONG w) {
  BIGNUM word;
  BN_init(&word);
  qiz::lc::bn::bn_set_static_words(&word, &w, w != 0 ? 1 : 0);
  return BN_cmp(a, &word);
}

int BN_equal_consttime(const BIGNUM* a, const BIGNUM* b) {
  const auto common = static_cast<std::size_t>(std::min(a->width, b->width));
  BN_ULONG mask = 0;
  for (std::size_t i = 0; i < common; ++i) {
    mask |= a->d[i] ^ b->d[i];
  }
  mask |= qiz::lc::bn::or_of_words(a->d, common, static_cast<std::size_t>(a->width));
  mask |= qiz::lc::bn::or_of_words(b->d, common, static_cast<std::size_t>(b->width));
  mask |= static_cast<BN_ULONG>(a->neg ^ b->neg);
  return static_cast<int>(qiz::lc::constant_time_is_zero_w(mask) & 1);
}

int BN_is_zero(const BIGNUM* bn) { return qiz::lc::bn::bn_fits_in_words(bn, 0); }

int BN_abs_is_word(const BIGNUM* bn, BN_ULONG w) {
  if (bn->width == 0) {
    return w == 0;
  }
  const BN_ULONG mask = (bn->d[0] ^ w) |
                        qiz::lc::bn::or_of_words(bn->d, 1, static_cast<std::size_t>(bn->width));
  return static_cast<int>(qiz::lc::constant_time_is_zero_w(mask) & 1);
}

int BN_is_word(const BIGNUM* bn, BN_ULONG w) {
  return BN_abs_is_word(bn, w) && (w == 0 || !bn->neg);
}

int BN_is_one(const BIGNUM* bn) { return !bn->neg && BN_abs_is_word(bn, 1); }

int BN_is_odd(const BIGNUM* bn) { return bn->width > 0 && (bn->d[0] & 1) != 0; }

int BN_is_pow2(const BIGNUM* bn) {
  const int width = qiz::lc::bn::bn_minimal_width(bn);
  if (width == 0 || bn->neg) {
    return 0;
  }
  if (qiz::lc::bn::or_of_words(bn->d, 0, static_cast<std::size_t>(width - 1)) != 0) {
    return 0;
  }
  const BN_ULONG top = bn->d[width - 1];
  return (top & (top - 1)) == 0;
}

unsigned BN_num_bits_word(BN_ULONG w) {
  unsigned bits = 0;
  for (unsigned step : {32u, 16u, 8u, 4u, 2u, 1u}) {
    const crypto_word_t shifted = w >> step;
    const crypto_word_t nonzero = ~qiz::lc::constant_time_is_zero_w(shifted);
    bits += static_cast<unsigned>(step & nonzero);
    w = qiz::lc::constant_time_select_w(nonzero, shifted, w);
  }
  // w is now 0 or 1.
  return bits + static_cast<unsigned>(w);
}

unsigned BN_num_bits(const BIGNUM* bn) {
  const int width = qiz::lc::bn::bn_minimal_width(bn);
  if (width == 0) {
    return 0;
  }
  return static_cast<unsigned>(width - 1) * BN_BITS2 + BN_num_bits_word(bn->d[width - 1]);
}

unsigned BN_num_bytes(const BIGNUM* bn) { return (BN_num_bits(bn) + 7) / 8; }

int BN_count_low_zero_bits(const BIGNUM* bn) {
  crypto_word_t ret = 0;
  crypto_word_t saw_nonzero = 0;
  for (int i = 0; i < bn->width; ++i) {
    const BN_ULONG word = bn->d[i];
    const crypto_word_t nonzero = ~qiz::lc::constant_time_is_zero_w(word);
    const crypto_word_t first_nonzero = ~saw_nonzero & nonzero;
    saw_nonzero |= nonzero;
    // The lowest set bit alone has the bit length index + 1.
    const crypto_word_t low_zeros = BN_num_bits_word(word & (0 - word)) - crypto_word_t{1};
    ret |= first_nonzero & (static_cast<crypto_word_t>(i) * BN_BITS2 + low_zeros);
  }
  return static_cast<int>(ret);
}
