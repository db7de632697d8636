// The big-number routines meant for secrets, with every operand word (and
// the shift count) marked undefined.
#include <cstdint>

#include <qiz-lc/bn.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/tests/constant_time/secret.hpp"

namespace qiz_lc_constant_time {
namespace {

using namespace qiz::lc::bn;

constexpr std::size_t kWords = 4;

BIGNUM* secret_number(BN_ULONG seed) {
  BIGNUM* bn = BN_new();
  const BN_ULONG words[kWords] = {seed, seed * 3, 0, seed >> 1};
  bn_set_words(bn, words, kWords);
  secret_bytes(bn->d, sizeof(BN_ULONG) * kWords);
  return bn;
}

void check_words() {
  BN_ULONG a[kWords] = {1, 2, 3, 4}, b[kWords] = {5, 6, 0, 1};
  const BN_ULONG m[kWords] = {~BN_ULONG{0}, ~BN_ULONG{0}, 7, 9};
  BN_ULONG r[kWords], tmp[kWords];
  secret(a);
  secret(b);
  bn_cmp_words_consttime(a, kWords, b, kWords - 1);
  bn_less_than_words(a, b, kWords);
  BN_ULONG mask = a[0] & 1;
  secret(mask);
  bn_select_words(r, 0 - mask, a, b, kWords);
  BN_ULONG carry = 0;
  bn_reduce_once(r, a, carry, m, kWords);
  bn_mod_add_words(r, a, b, m, tmp, kWords);
  bn_mod_sub_words(r, a, b, m, tmp, kWords);
  BN_ULONG w = a[1];
  BN_num_bits_word(w);
}

void check_numbers() {
  BIGNUM* a = secret_number(0x1234);
  BIGNUM* b = secret_number(0x9876);
  BN_count_low_zero_bits(a);
  BN_equal_consttime(a, b);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* r = BN_new();
  unsigned shift = 77;
  secret(shift);
  bn_rshift_secret_shift(r, a, shift, ctx);
  BN_free(r);
  BN_CTX_free(ctx);
  BN_free(a);
  BN_free(b);
}

void check_recoding() {
  BN_ULONG scalar[6] = {1, 2, 3, 4, 5, 6};
  secret(scalar);
  std::int16_t digits[77];
  ec_scalar_rwnaf_recode(digits, scalar, 384);
}

}  // namespace

void check_bn() {
  check_words();
  check_numbers();
  check_recoding();
}

}  // namespace qiz_lc_constant_time
