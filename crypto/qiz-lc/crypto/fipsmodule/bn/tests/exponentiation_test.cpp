// Modular exponentiation: refused arguments, the edge values, the masked
// table read at every width, and the small word-array forms.
#include <functional>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <qiz-lc/bn.h>
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/mem/internal.hpp"
#include "crypto/testing/seams/failing_allocations.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/bn_testing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"
#include "crypto/testing/scoped_armcap.hpp"

namespace {

using namespace qiz::lc::bn;
using namespace qiz_lc_bn_testing;

struct ExpMontFree {
  void operator()(BN_MONT_CTX* mont) const { BN_MONT_CTX_free(mont); }
};
using ExpMontPtr = std::unique_ptr<BN_MONT_CTX, ExpMontFree>;

using ExpFunction = int (*)(BIGNUM*, const BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*,
                            const BN_MONT_CTX*);
struct NamedExp {
  const char* name;
  ExpFunction exp;
};
const NamedExp kExps[] = {{"sliding window", BN_mod_exp_mont},
                          {"fixed window", BN_mod_exp_mont_consttime}};

Words random_exp_words(std::mt19937_64& rng, std::size_t num) {
  Words words(num);
  for (BN_ULONG& w : words) {
    w = rng();
  }
  return words;
}

BnPtr from_hex(const char* hex) {
  BIGNUM* bn = nullptr;
  EXPECT_NE(BN_hex2bn(&bn, hex), 0);
  return BnPtr(bn);
}

TEST(QizLcBnExp, RefusedArgumentsAndEdgeValues) {
  ERR_clear_error();
  const CtxPtr ctx(BN_CTX_new());
  const BnPtr seven = make_bn({7}), three = make_bn({3}), five = make_bn({5});
  struct Case {
    const char* name;
    BnPtr a, p, m;
    int reason;         // 0: succeeds
    BN_ULONG expected;  // the single-word result on success
  };
  const Case cases[] = {
      {"|m| = 1", make_bn({0}), make_bn({5}), make_bn({1}), 0, 0},
      {"|m| = 1, zero exponent", make_bn({0}), make_bn({}), make_bn({1}), 0, 0},
      {"zero exponent", make_bn({3}), make_bn({}), make_bn({7}), 0, 1},
      {"zero base", make_bn({0}), make_bn({5}), make_bn({7}), 0, 0},
      {"3^5 mod 7", make_bn({3}), make_bn({5}), make_bn({7}), 0, 5},
      {"a = m", make_bn({7}), make_bn({5}), make_bn({7}), BN_R_INPUT_NOT_REDUCED, 0},
      {"negative base", make_bn({3}, true), make_bn({5}), make_bn({7}), BN_R_INPUT_NOT_REDUCED,
       0},
      {"even modulus", make_bn({3}), make_bn({5}), make_bn({8}), BN_R_CALLED_WITH_EVEN_MODULUS,
       0},
      {"negative modulus", make_bn({3}), make_bn({5}), make_bn({7}, true), BN_R_NEGATIVE_NUMBER,
       0},
      {"negative exponent", make_bn({3}), make_bn({5}, true), make_bn({7}), BN_R_NEGATIVE_NUMBER,
       0},
  };
  for (const NamedExp& e : kExps) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << e.name << ": " << c.name);
      const BnPtr r(BN_new());
      const int ok = e.exp(r.get(), c.a.get(), c.p.get(), c.m.get(), ctx.get(), nullptr);
      if (c.reason == 0) {
        ASSERT_EQ(ok, 1);
        EXPECT_TRUE(BN_is_word(r.get(), c.expected));
      } else {
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(take_error(), static_cast<std::uint32_t>(ERR_PACK(ERR_LIB_BN, c.reason)));
      }
    }
  }
}

TEST(QizLcBnExp, PairFailsWhenEitherHalfFails) {
  ERR_clear_error();
  const CtxPtr ctx(BN_CTX_new());
  const BnPtr a = make_bn({3}), p = make_bn({5}), m = make_bn({7}), even = make_bn({8});
  const BnPtr r1(BN_new()), r2(BN_new());
  EXPECT_EQ(BN_mod_exp_mont_consttime_x2(r1.get(), a.get(), p.get(), m.get(), nullptr, r2.get(),
                                         a.get(), p.get(), m.get(), nullptr, ctx.get()),
            1);
  EXPECT_TRUE(BN_is_word(r1.get(), 5));
  EXPECT_TRUE(BN_is_word(r2.get(), 5));
  EXPECT_EQ(BN_mod_exp_mont_consttime_x2(r1.get(), a.get(), p.get(), even.get(), nullptr,
                                         r2.get(), a.get(), p.get(), m.get(), nullptr, ctx.get()),
            0);
  EXPECT_EQ(BN_mod_exp_mont_consttime_x2(r1.get(), a.get(), p.get(), m.get(), nullptr, r2.get(),
                                         a.get(), p.get(), even.get(), nullptr, ctx.get()),
            0);
  ERR_clear_error();
}

// The two exponents share one chain of squarings: zero exponents, one
// exponent longer than the other and windows ending at bit 0.
TEST(QizLcBnExp, ProductOfTwoPowersAtItsEdges) {
  const CtxPtr ctx(BN_CTX_new());
  const BnPtr m = make_bn({1000003}), a1 = make_bn({2}), a2 = make_bn({3});
  struct Case {
    BN_ULONG p1, p2;
  };
  const Case cases[] = {{0, 0}, {0, 5}, {7, 0}, {1, 1}, {0xffff, 1}, {1, 0x1234567}, {0x8001, 0x8001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p1 << ", " << c.p2);
    const BnPtr p1 = word_bn(c.p1), p2 = word_bn(c.p2);
    const BnPtr r(BN_new()), first(BN_new()), second(BN_new()), expected(BN_new());
    ASSERT_TRUE(BN_mod_exp2_mont(r.get(), a1.get(), p1.get(), a2.get(), p2.get(), m.get(), ctx.get(), nullptr));
    ASSERT_TRUE(BN_mod_exp_mont(first.get(), a1.get(), p1.get(), m.get(), ctx.get(), nullptr));
    ASSERT_TRUE(BN_mod_exp_mont(second.get(), a2.get(), p2.get(), m.get(), ctx.get(), nullptr));
    ASSERT_TRUE(BN_mod_mul(expected.get(), first.get(), second.get(), m.get(), ctx.get()));
    EXPECT_EQ(BN_cmp(r.get(), expected.get()), 0);
  }
}

TEST(QizLcBnExp, FixedWindowMatchesSlidingWindowAtEveryGatherWidth) {
  using kelvo::crypto::testing::ScopedArmcap;
  const CtxPtr ctx(BN_CTX_new());
  std::mt19937_64 rng(106);
  for (const std::size_t width : {1, 7, 8, 16, 24, 32, 64}) {
    Words n_words = random_exp_words(rng, width);
    n_words.front() |= 1;
    n_words.back() |= BN_ULONG{1} << 63;
    const BnPtr m = make_bn(n_words);
    const ExpMontPtr mont(BN_MONT_CTX_new_consttime(m.get(), ctx.get()));
    ASSERT_NE(mont, nullptr);
    const BnPtr a = make_bn(random_exp_words(rng, width));
    ASSERT_TRUE(BN_mod(a.get(), a.get(), m.get(), ctx.get()));
    // Three words of exponent, the top one zero: only the run time may change.
    Words p_words = random_exp_words(rng, 3);
    p_words.back() = 0;
    const BnPtr p = make_bn(p_words), p_trimmed = make_bn({p_words[0], p_words[1]});
    const BnPtr expected(BN_new());
    ASSERT_TRUE(BN_mod_exp_mont(expected.get(), a.get(), p.get(), m.get(), ctx.get(), mont.get()));
    for (const std::uint32_t caps : {0u, qiz::lc::cpucap::kAdvancedSimd}) {
      SCOPED_TRACE(testing::Message() << width << " words, capabilities " << caps);
      const ScopedArmcap scoped(caps);
      for (const BIGNUM* exponent : {p.get(), p_trimmed.get()}) {
        const BnPtr r(BN_new());
        ASSERT_TRUE(BN_mod_exp_mont_consttime(r.get(), a.get(), exponent, m.get(), ctx.get(),
                                              mont.get()));
        EXPECT_EQ(BN_cmp(r.get(), expected.get()), 0);
      }
    }
  }
}

TEST(QizLcBnExp, MaskedGatherPicksEachRowAtEveryWidth) {
  using kelvo::crypto::testing::ScopedArmcap;
  constexpr std::size_t kRows = 32;
  std::mt19937_64 rng(32);
  // 32 and 16 words in registers, 8n and other widths through memory.
  for (const std::size_t width : {1, 7, 8, 16, 24, 32, 64}) {
    const Words table = random_exp_words(rng, kRows * width);
    for (const std::uint32_t caps : {0u, qiz::lc::cpucap::kAdvancedSimd}) {
      const ScopedArmcap scoped(caps);
      for (std::size_t idx = 0; idx < kRows; ++idx) {
        Words out(width, 0x5a);
        bn_gather_row(out.data(), table.data(), kRows, width, idx);
        const auto row = table.begin() + static_cast<std::ptrdiff_t>(idx * width);
        EXPECT_EQ(out, Words(row, row + static_cast<std::ptrdiff_t>(width)))
            << width << " words, row " << idx << ", capabilities " << caps;
      }
    }
  }
}

TEST(QizLcBnExp, WarmedUpCallsAllocateNothing) {
  using qiz::lc::mem::allocation_count;
  std::mt19937_64 rng(272);
  Words n_words = random_exp_words(rng, 32);
  n_words.front() |= 1;
  const BnPtr m = make_bn(n_words), p = make_bn(random_exp_words(rng, 32));
  const BnPtr a = make_bn(random_exp_words(rng, 31)), r(BN_new());
  const ExpMontPtr mont(BN_MONT_CTX_new_consttime(m.get(), nullptr));
  ASSERT_NE(mont, nullptr);
  const auto exp = [&](BN_CTX* ctx) {
    return BN_mod_exp_mont_consttime(r.get(), a.get(), p.get(), m.get(), ctx, mont.get());
  };
  const CtxPtr ctx(BN_CTX_new());
  ASSERT_TRUE(exp(ctx.get()));
  ASSERT_TRUE(BN_mod_mul_montgomery(r.get(), r.get(), r.get(), mont.get(), ctx.get()));

  std::size_t before = allocation_count();
  ASSERT_TRUE(BN_mod_mul_montgomery(r.get(), r.get(), r.get(), mont.get(), ctx.get()));
  EXPECT_EQ(allocation_count() - before, 0u);
  before = allocation_count();
  ASSERT_TRUE(exp(ctx.get()));
  EXPECT_EQ(allocation_count() - before, 0u);

  // A cold pool whose table or any other scratch cannot be had fails the
  // call cleanly; the leak checker sees the rest.
  for (std::size_t n = 1;; ++n) {
    const CtxPtr cold(BN_CTX_new());
    qiz::lc::mem::fail_nth_allocation(n);
    const int ok = exp(cold.get());
    qiz::lc::mem::fail_nth_allocation(0);
    ERR_clear_error();
    if (ok) {
      EXPECT_GT(n, 2u);
      break;
    }
  }
}

TEST(QizLcBnExp, SmallWidthFormsMatchTheNumberForms) {
  const CtxPtr ctx(BN_CTX_new());
  std::mt19937_64 rng(9);
  for (std::size_t num = 1; num <= BN_SMALL_MAX_WORDS; ++num) {
    SCOPED_TRACE(testing::Message() << num << " words");
    Words n_words = random_exp_words(rng, num);
    n_words.front() |= 1;
    n_words.back() |= 1;
    const BnPtr m = make_bn(n_words);
    const ExpMontPtr mont(BN_MONT_CTX_new_for_modulus(m.get(), ctx.get()));
    ASSERT_NE(mont, nullptr);
    const BnPtr a = make_bn(random_exp_words(rng, num));
    ASSERT_TRUE(BN_mod(a.get(), a.get(), m.get(), ctx.get()));
    ASSERT_TRUE(bn_resize_words(a.get(), num));

    // Exponents: zero, one with leading zero words, short, and N - 2.
    Words n_minus_2 = n_words;
    BN_ULONG borrow = 0;
    for (std::size_t i = 0; i < num; ++i) {
      n_minus_2[i] = qiz::lc::CRYPTO_subc_u64(n_minus_2[i], i == 0 ? 2 : 0, borrow, &borrow);
    }
    const Words exponents[] = {{0}, {rng(), 0, 0}, {23}, random_exp_words(rng, 4), n_minus_2};
    Words a_mont(num), r(num), back(num);
    bn_to_montgomery_small(a_mont.data(), a->d, num, mont.get());
    for (const Words& p : exponents) {
      const BnPtr expected(BN_new());
      ASSERT_TRUE(BN_mod_exp_mont(expected.get(), a.get(), make_bn(p).get(), m.get(), ctx.get(),
                                  mont.get()));
      ASSERT_TRUE(bn_resize_words(expected.get(), num));
      bn_mod_exp_mont_small(r.data(), a_mont.data(), num, p.data(), p.size(), mont.get());
      bn_from_montgomery_small(back.data(), num, r.data(), num, mont.get());
      EXPECT_EQ(back, words_of(expected.get()));
    }
    bn_mod_inverse0_prime_mont_small(r.data(), a_mont.data(), num, mont.get());
    bn_mod_exp_mont_small(back.data(), a_mont.data(), num, n_minus_2.data(), num, mont.get());
    EXPECT_EQ(r, back);
  }
}

TEST(QizLcBnExp, InversesModuloKnownPrimes) {
  const CtxPtr ctx(BN_CTX_new());
  // 2^61 - 1, 2^127 - 1, the P-192, P-256 and P-384 primes and 2^521 - 1:
  // 1, 2, 3, 4, 6 and 9 words.
  const std::string primes[] = {
      "1fffffffffffffff",
      "7fffffffffffffffffffffffffffffff",
      "fffffffffffffffffffffffffffffffeffffffffffffffff",
      "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
      "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000"
      "ffffffff",
      "1" + std::string(130, 'f'),
  };
  std::mt19937_64 rng(107);
  for (const std::string& hex : primes) {
    const BnPtr p = from_hex(hex.c_str());
    const auto num = static_cast<std::size_t>(p->width);
    SCOPED_TRACE(testing::Message() << num << " words");
    const ExpMontPtr mont(BN_MONT_CTX_new_for_modulus(p.get(), ctx.get()));
    ASSERT_NE(mont, nullptr);
    const BnPtr a = make_bn(random_exp_words(rng, num));
    ASSERT_TRUE(BN_mod(a.get(), a.get(), p.get(), ctx.get()));

    const BnPtr inverse(BN_new()), secret_inverse(BN_new()), product(BN_new());
    ASSERT_TRUE(bn_mod_inverse_prime(inverse.get(), a.get(), p.get(), ctx.get(), mont.get()));
    ASSERT_TRUE(
        bn_mod_inverse_secret_prime(secret_inverse.get(), a.get(), p.get(), ctx.get(), mont.get()));
    EXPECT_EQ(BN_cmp(inverse.get(), secret_inverse.get()), 0);
    ASSERT_TRUE(BN_mod_mul(product.get(), a.get(), inverse.get(), p.get(), ctx.get()));
    EXPECT_TRUE(BN_is_one(product.get()));

    // The small form, in Montgomery form throughout; 0 maps to 0 and one to one.
    Words a_words(num), a_mont(num), r(num), r_plain(num);
    ASSERT_TRUE(bn_copy_words(a_words.data(), num, a.get()));
    bn_to_montgomery_small(a_mont.data(), a_words.data(), num, mont.get());
    bn_mod_inverse0_prime_mont_small(r.data(), a_mont.data(), num, mont.get());
    bn_from_montgomery_small(r_plain.data(), num, r.data(), num, mont.get());
    ASSERT_TRUE(bn_resize_words(inverse.get(), num));
    EXPECT_EQ(r_plain, words_of(inverse.get()));
    const Words zero(num, 0);
    bn_mod_inverse0_prime_mont_small(r.data(), zero.data(), num, mont.get());
    EXPECT_EQ(r, zero);
    const BnPtr one_mont(BN_new());
    ASSERT_TRUE(bn_one_to_montgomery(one_mont.get(), mont.get(), ctx.get()));
    bn_mod_inverse0_prime_mont_small(r.data(), one_mont->d, num, mont.get());
    EXPECT_EQ(r, words_of(one_mont.get()));
  }
}

}  // namespace
