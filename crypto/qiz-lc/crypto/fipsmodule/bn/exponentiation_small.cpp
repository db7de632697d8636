// Exponentiation and the Fermat inverse on 1 to 9 words in Montgomery form,
// for the elliptic-curve code: public exponents, stack tables wiped.
#include <algorithm>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/exp_window.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

namespace {

constexpr int kSmallMaxWindow = 5;
constexpr std::size_t kSmallRows = std::size_t{1} << (kSmallMaxWindow - 1);

void check_small_size(std::size_t num, const BN_MONT_CTX* mont) {
  QIZ_LC_ASSERT(num == static_cast<std::size_t>(mont->N.width) && num <= BN_SMALL_MAX_WORDS);
}

}  // namespace

void bn_mod_exp_mont_small(BN_ULONG* r, const BN_ULONG* a, std::size_t num, const BN_ULONG* p,
                           std::size_t num_p, const BN_MONT_CTX* mont) {
  check_small_size(num, mont);
  QIZ_LC_ASSERT(num_p <= (std::size_t{1} << 58) - 1);
  QIZ_LC_ASSERT(BN_is_odd(&mont->N));
  // The exponent is public: its leading zero words are skipped.
  while (num_p != 0 && p[num_p - 1] == 0) {
    --num_p;
  }
  if (num_p == 0) {
    bn_from_montgomery_small(r, num, mont->RR.d, num, mont);
    return;
  }
  const int bits = static_cast<int>(BN_num_bits_word(p[num_p - 1]) + (num_p - 1) * BN_BITS2);
  const int window = std::min(kSmallMaxWindow, exp_window_bits(bits));

  // The odd powers a, a^3, ... of the window.
  BN_ULONG odd_powers[kSmallRows][BN_SMALL_MAX_WORDS];
  BN_ULONG square[BN_SMALL_MAX_WORDS];
  std::copy_n(a, num, odd_powers[0]);
  const std::size_t entries = std::size_t{1} << (window - 1);
  if (entries > 1) {
    bn_mod_mul_montgomery_small(square, a, a, num, mont);
    for (std::size_t i = 1; i < entries; ++i) {
      bn_mod_mul_montgomery_small(odd_powers[i], odd_powers[i - 1], square, num, mont);
    }
  }
  exp_sliding_window(
      bits, window,
      [&](int bit) { return bn_is_bit_set_words(p, num_p, static_cast<std::size_t>(bit)) != 0; },
      [&] {
        bn_mod_mul_montgomery_small(r, r, r, num, mont);
        return true;
      },
      [&](int index, bool first) {
        if (first) {
          std::copy_n(odd_powers[index], num, r);
        } else {
          bn_mod_mul_montgomery_small(r, r, odd_powers[index], num, mont);
        }
        return true;
      });
  OPENSSL_cleanse(odd_powers, sizeof(odd_powers));
  OPENSSL_cleanse(square, sizeof(square));
}

void bn_mod_inverse0_prime_mont_small(BN_ULONG* r, const BN_ULONG* a, std::size_t num,
                                      const BN_MONT_CTX* mont) {
  check_small_size(num, mont);
  // N - 2, the borrow run through the words.
  BN_ULONG n_minus_2[BN_SMALL_MAX_WORDS];
  BN_ULONG borrow = 0;
  for (std::size_t i = 0; i < num; ++i) {
    n_minus_2[i] = CRYPTO_subc_u64(mont->N.d[i], i == 0 ? 2 : 0, borrow, &borrow);
  }
  bn_mod_exp_mont_small(r, a, num, n_minus_2, num, mont);
}

}  // namespace qiz::lc::bn
