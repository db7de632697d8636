// Miller-Rabin primality tests: the blinded, constant-time test of
// FIPS 186-4 C.3.1 for secret candidates, and the enhanced test of C.3.2
// that also says whether a composite's factor was found.
#include <memory>

#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/ctx_for_call.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

namespace {

// Rounds run whatever the count asked for, since the bases are drawn in
// one go and some may not be uniform.
constexpr int kMinBlindedRounds = 16;

struct PrimeMontFree {
  void operator()(BN_MONT_CTX* mont) const { BN_MONT_CTX_free(mont); }
};

// The rounds of the blinded test after the cheap answers.
int blinded_rounds(int* out_is_probably_prime, const BIGNUM* w, int checks, BN_CTX* ctx,
                   BN_GENCB* cb) {
  const std::unique_ptr<BN_MONT_CTX, PrimeMontFree> mont(BN_MONT_CTX_new_consttime(w, ctx));
  if (mont == nullptr) {
    return 0;
  }
  BN_CTX_start(ctx);
  BN_MILLER_RABIN mr;
  BIGNUM* b = nullptr;
  int ok = bn_miller_rabin_init(&mr, mont.get(), ctx) && (b = BN_CTX_get(ctx)) != nullptr;
  // Stop after 16 rounds once enough bases were uniform; only that
  // decision is revealed, not the count of uniform ones.
  crypto_word_t uniform_rounds = 0;
  int is_possibly_prime = 1;
  for (int i = 1; ok && constant_time_declassify_int(
                            (constant_time_lt_w(static_cast<crypto_word_t>(i), kMinBlindedRounds + 1) |
                             constant_time_lt_w(uniform_rounds,
                                                static_cast<crypto_word_t>(checks))) != 0);
       ++i) {
    int is_uniform = 0;
    ok = bn_rand_secret_range(b, &is_uniform, 2, mr.w1) &&
         bn_miller_rabin_iteration(&mr, &is_possibly_prime, b, mont.get(), ctx);
    if (!ok || !is_possibly_prime) {
      break;
    }
    uniform_rounds += static_cast<crypto_word_t>(is_uniform);
    ok = BN_GENCB_call(cb, BN_GENCB_ROUND_PASSED, i - 1);
  }
  if (ok && is_possibly_prime) {
    QIZ_LC_ASSERT(
        constant_time_declassify_int(uniform_rounds >= static_cast<crypto_word_t>(checks)));
  }
  if (ok) {
    *out_is_probably_prime = is_possibly_prime;
  }
  BN_CTX_end(ctx);
  return ok;
}

// A negative count would make the blinded test's rounds run on and on.
bool checks_are_valid(int checks) {
  if (checks < 0) {
    OPENSSL_PUT_ERROR(BN, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return false;
  }
  return true;
}

// One blinded round's verdict, gathered from the exponentiation of b by
// (w - 1) >> shift, shift = a mod the window: bit a of w - 1 then ends a
// window and every bit below it is zero, so the accumulator with j - shift
// bits left is exactly y_j = b^((w - 1) >> j) for every j <= a. The round
// passes when y_a is 1 or -1, or some y_j with 0 < j < a is -1 (FIPS 186-4
// C.3.1 steps 4.3 to 4.5). Which j count is kept in masks, so every
// candidate gets the same work and a prime does not reveal a.
class RoundVerdict final : public ExpStepObserver {
 public:
  explicit RoundVerdict(const BN_MILLER_RABIN* mr)
      : mr_(mr),
        a_(static_cast<crypto_word_t>(mr->a)),
        shift_(static_cast<crypto_word_t>(mr->a) % kConsttimeExpWindow) {}

  bool after_bit(const BIGNUM* acc, std::size_t bits_left) override {
    see(acc, static_cast<crypto_word_t>(bits_left) + shift_);
    return true;
  }
  // acc holds y_j.
  void see(const BIGNUM* acc, crypto_word_t j) {
    const crypto_word_t is_one =
        constant_time_mask_w(static_cast<crypto_word_t>(BN_equal_consttime(acc, mr_->one_mont)));
    const crypto_word_t is_minus_one =
        constant_time_mask_w(static_cast<crypto_word_t>(BN_equal_consttime(acc, mr_->w1_mont)));
    const crypto_word_t at_a = constant_time_eq_w(j, a_);
    const crypto_word_t inside = constant_time_lt_w(j, a_) & ~constant_time_is_zero_w(j);
    passed_ |= (at_a & (is_one | is_minus_one)) | (inside & is_minus_one);
  }
  crypto_word_t shift() const { return shift_; }
  crypto_word_t passed() const { return passed_; }

 private:
  const BN_MILLER_RABIN* mr_;
  crypto_word_t a_;
  crypto_word_t shift_;
  crypto_word_t passed_ = 0;
};

enum class RoundResult { kFailed, kPassed, kComposite, kNonPrimePowerComposite };

// One round of C.3.2 with a fresh base; z, x and g are scratch.
RoundResult enhanced_round(const BIGNUM* w, const BIGNUM* w1, const BIGNUM* m, int a,
                           const BN_MONT_CTX* mont, BIGNUM* b, BIGNUM* z, BIGNUM* x, BIGNUM* g,
                           BN_CTX* ctx) {
  if (!BN_rand_range_ex(b, 2, w1) || !BN_gcd(g, b, w, ctx)) {
    return RoundResult::kFailed;
  }
  if (BN_cmp_word(g, 1) > 0) {
    return RoundResult::kComposite;
  }
  if (!BN_mod_exp_mont(z, b, m, w, ctx, mont)) {
    return RoundResult::kFailed;
  }
  if (BN_is_one(z) || BN_cmp(z, w1) == 0) {
    return RoundResult::kPassed;
  }
  bool found_one = false;
  for (int j = 1; j < a && !found_one; ++j) {
    if (BN_copy(x, z) == nullptr || !BN_mod_mul(z, x, x, w, ctx)) {
      return RoundResult::kFailed;
    }
    if (BN_cmp(z, w1) == 0) {
      return RoundResult::kPassed;
    }
    found_one = BN_is_one(z);
  }
  if (!found_one) {
    if (BN_copy(x, z) == nullptr || !BN_mod_mul(z, x, x, w, ctx)) {
      return RoundResult::kFailed;
    }
    if (!BN_is_one(z) && BN_copy(x, z) == nullptr) {
      return RoundResult::kFailed;
    }
  }
  // x is a non-trivial square root of 1 or the last value before the
  // Fermat test failed: gcd(x - 1, w) may be a factor.
  if (!BN_sub_word(x, 1) || !BN_gcd(g, x, w, ctx)) {
    return RoundResult::kFailed;
  }
  return BN_cmp_word(g, 1) > 0 ? RoundResult::kComposite : RoundResult::kNonPrimePowerComposite;
}

}  // namespace

int bn_primality_checks_for_size(unsigned bits) {
  struct Row {
    unsigned min_bits;
    int checks;
  };
  static constexpr Row kRows[] = {{3747, 3}, {1345, 4}, {476, 5}, {400, 6},
                                  {347, 7},  {308, 8},  {55, 27}};
  for (const Row& row : kRows) {
    if (bits >= row.min_bits) {
      return row.checks;
    }
  }
  return 34;
}

int bn_miller_rabin_init(BN_MILLER_RABIN* mr, const BN_MONT_CTX* mont, BN_CTX* ctx) {
  const BIGNUM* w = &mont->N;
  mr->w1 = BN_CTX_get(ctx);
  mr->exponent = BN_CTX_get(ctx);
  mr->one_mont = BN_CTX_get(ctx);
  mr->w1_mont = BN_CTX_get(ctx);
  if (mr->w1_mont == nullptr || !bn_usub_consttime(mr->w1, w, BN_value_one())) {
    return 0;
  }
  mr->a = BN_count_low_zero_bits(mr->w1);
  // The shift makes bit a of w - 1 end an exponentiation window (see
  // RoundVerdict); w - R mod w is -1 in Montgomery form.
  return bn_rshift_secret_shift(mr->exponent, mr->w1,
                                static_cast<unsigned>(mr->a) % kConsttimeExpWindow, ctx) &&
         bn_one_to_montgomery(mr->one_mont, mont, ctx) &&
         bn_usub_consttime(mr->w1_mont, w, mr->one_mont);
}

int bn_miller_rabin_iteration(const BN_MILLER_RABIN* mr, int* out_is_possibly_prime,
                              const BIGNUM* b, const BN_MONT_CTX* mont, BN_CTX* ctx) {
  BN_CTX_start(ctx);
  RoundVerdict verdict(mr);
  BIGNUM* z = BN_CTX_get(ctx);
  int ok = z != nullptr &&
           bn_mod_exp_mont_consttime_observed(z, b, mr->exponent, &mont->N, ctx, mont,
                                              &verdict) &&
           BN_to_montgomery(z, z, mont, ctx);
  // The exponentiation ended at y_shift; y_(shift - 1) down to y_1 are at
  // most the window less two squarings away, all run.
  for (crypto_word_t i = 1; ok && i + 1 < kConsttimeExpWindow; ++i) {
    ok = BN_mod_mul_montgomery(z, z, z, mont, ctx);
    verdict.see(z, constant_time_select_w(constant_time_lt_w(i, verdict.shift()),
                                          verdict.shift() - i, 0));
  }
  if (ok) {
    *out_is_possibly_prime = static_cast<int>(constant_time_declassify_int(verdict.passed()) & 1);
  }
  BN_CTX_end(ctx);
  return ok;
}

}  // namespace qiz::lc::bn

int BN_primality_test(int* out_is_probably_prime, const BIGNUM* w, int checks, BN_CTX* ctx,
                      int do_trial_division, BN_GENCB* cb) {
  using namespace qiz::lc::bn;
  *out_is_probably_prime = 0;
  if (!checks_are_valid(checks)) {
    return 0;
  }
  // Answers without arithmetic: these values are not prime candidates.
  if (BN_cmp(w, BN_value_one()) <= 0) {
    return 1;
  }
  if (!BN_is_odd(w)) {
    *out_is_probably_prime = BN_is_word(w, 2);
    return 1;
  }
  if (BN_is_word(w, 3)) {
    *out_is_probably_prime = 1;
    return 1;
  }
  if (do_trial_division) {
    std::uint16_t prime = 0;
    if (bn_trial_division(&prime, w)) {
      *out_is_probably_prime = BN_is_word(w, prime);
      return 1;
    }
    if (!BN_GENCB_call(cb, BN_GENCB_ROUND_PASSED, -1)) {
      return 0;
    }
  }
  if (checks == 0) {
    checks = bn_primality_checks_for_size(BN_num_bits(w));
  }
  const CtxForCall pool(ctx);
  return pool.get() != nullptr &&
         blinded_rounds(out_is_probably_prime, w, checks, pool.get(), cb);
}

int BN_is_prime_fasttest_ex(const BIGNUM* w, int checks, BN_CTX* ctx, int do_trial_division,
                            BN_GENCB* cb) {
  int is_probably_prime = 0;
  if (!BN_primality_test(&is_probably_prime, w, checks, ctx, do_trial_division, cb)) {
    return -1;
  }
  return is_probably_prime;
}

int BN_enhanced_miller_rabin_primality_test(enum bn_primality_result_t* out_result,
                                            const BIGNUM* w, int checks, BN_CTX* ctx,
                                            BN_GENCB* cb) {
  using namespace qiz::lc::bn;
  if (!checks_are_valid(checks)) {
    return 0;
  }
  if (!BN_is_odd(w) || BN_cmp_word(w, 3) <= 0) {
    OPENSSL_PUT_ERROR(BN, BN_R_INVALID_INPUT);
    return 0;
  }
  if (checks == 0) {
    checks = bn_primality_checks_for_size(BN_num_bits(w));
  }
  const CtxForCall pool(ctx);
  ctx = pool.get();
  if (ctx == nullptr) {
    return 0;
  }
  BN_CTX_start(ctx);
  BIGNUM* w1 = BN_CTX_get(ctx);
  BIGNUM* m = BN_CTX_get(ctx);
  BIGNUM* b = BN_CTX_get(ctx);
  BIGNUM* z = BN_CTX_get(ctx);
  BIGNUM* x = BN_CTX_get(ctx);
  BIGNUM* g = BN_CTX_get(ctx);
  int ok = g != nullptr && BN_copy(w1, w) != nullptr && BN_sub_word(w1, 1);
  int a = 0;
  if (ok) {
    while (!BN_is_bit_set(w1, a)) {
      ++a;
    }
    ok = BN_rshift(m, w1, a);
  }
  const std::unique_ptr<BN_MONT_CTX, PrimeMontFree> mont(
      ok ? BN_MONT_CTX_new_for_modulus(w, ctx) : nullptr);
  ok = ok && mont != nullptr;
  bn_primality_result_t result = bn_probably_prime;
  for (int i = 1; ok && i <= checks && result == bn_probably_prime; ++i) {
    switch (enhanced_round(w, w1, m, a, mont.get(), b, z, x, g, ctx)) {
      case RoundResult::kFailed:
        ok = 0;
        break;
      case RoundResult::kPassed:
        ok = BN_GENCB_call(cb, BN_GENCB_ROUND_PASSED, i - 1);
        break;
      case RoundResult::kComposite:
        result = bn_composite;
        break;
      case RoundResult::kNonPrimePowerComposite:
        result = bn_non_prime_power_composite;
        break;
    }
  }
  if (ok) {
    *out_result = result;
  }
  BN_CTX_end(ctx);
  return ok;
}
