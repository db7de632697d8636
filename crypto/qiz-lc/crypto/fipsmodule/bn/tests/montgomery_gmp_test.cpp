// The Montgomery products, the Karatsuba kernels and the column-wise
// products against GMP.
#include <gmp.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <qiz-lc/bn.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/bn_testing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/gmp_testing.hpp"

namespace {

using namespace qiz::lc::bn;
using namespace qiz_lc_bn_testing;

Words random_words(std::mt19937_64& rng, std::size_t num) {
  Words words(num);
  for (BN_ULONG& w : words) {
    w = rng();
  }
  return words;
}

Mpz mpz_of(const Words& words) {
  const BnPtr bn = make_bn(words);
  return Mpz(bn.get());
}

// Every word-level Montgomery product, under the widths it accepts.
struct ProductRoutine {
  const char* name;
  bool (*accepts)(std::size_t num, bool one_array);
  void (*call)(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np,
               const BN_ULONG* n0, std::size_t num);
};

const ProductRoutine kProductRoutines[] = {
    {"word by word", [](std::size_t, bool) { return true; }, bn_mul_mont_word_by_word},
    {"4-way", [](std::size_t num, bool) { return num % 4 == 0; }, bn_mul_mont_four_way},
    {"square 8n", [](std::size_t num, bool one_array) { return num % 8 == 0 && one_array; },
     [](BN_ULONG* r, const BN_ULONG* a, const BN_ULONG*, const BN_ULONG* np, const BN_ULONG* n0,
        std::size_t num) { bn_sqr_mont_8n(r, a, np, n0, num); }},
    {"kernel", [](std::size_t num, bool) { return num % 8 == 0; },
     [](BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np, const BN_ULONG* n0,
        std::size_t num) { bn_mul_mont_karatsuba(r, a, b, np, n0[0], num); }},
    {"small", [](std::size_t num, bool) { return num >= 2 && num <= BN_SMALL_MAX_WORDS; },
     [](BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np, const BN_ULONG* n0,
        std::size_t num) { bn_mul_mont_small_words(r, a, b, np, n0[0], num); }},
};

TEST(QizLcBnMont, EveryProductShapeMatchesGmp) {
  std::mt19937_64 rng(126);
  // Random moduli, and ones just below 2^(64 num) like secp256k1's field,
  // whose products carry out of the top word before the last subtraction.
  const std::pair<std::size_t, bool> moduli[] = {
      {1, false}, {2, false}, {3, false}, {4, false}, {4, true}, {5, false}, {6, true},
      {7, false}, {8, false}, {9, true}, {12, false}, {16, false}, {24, false}, {32, false},
      {64, false}, {1024, false}};
  for (const auto& [num, near_r] : moduli) {
    SCOPED_TRACE(testing::Message() << num << " words" << (near_r ? ", near 2^(64 num)" : ""));
    Words n = random_words(rng, num);
    n.front() |= 1;
    n.back() |= 1;  // exactly num words
    if (near_r) {
      std::fill(n.begin() + 1, n.end(), ~BN_ULONG{0});
      n.front() = ~BN_ULONG{0} - 0x1000003d0;
    }
    const BN_ULONG n0[2] = {bn_neg_inv_mod_r_u64(n.front()), 0};
    const Mpz modulus = mpz_of(n);

    // R^(-1) mod n.
    Mpz r_inverse;
    mpz_setbit(r_inverse.get(), BN_BITS2 * num);
    ASSERT_NE(mpz_invert(r_inverse.get(), r_inverse.get(), modulus.get()), 0);
    const auto below_n = [&](Words words) {
      Mpz value = mpz_of(words);
      mpz_mod(value.get(), value.get(), modulus.get());
      return value.words(num);
    };
    Words n_minus_1 = n;
    n_minus_1.front() -= 1;
    const Words a = below_n(random_words(rng, num));
    const Words b = below_n(random_words(rng, num));
    const Words zero(num, 0);
    struct Operands {
      const char* name;
      const Words& a;
      const Words& b;
    };
    const Operands cases[] = {{"distinct", a, b},          {"one array", a, a},
                              {"n - 1", n_minus_1, n_minus_1}, {"n - 1 once", n_minus_1, a},
                              {"zero", zero, b},           {"zero squared", zero, zero}};
    for (const Operands& c : cases) {
      Mpz expected;
      mpz_mul(expected.get(), mpz_of(c.a).get(), mpz_of(c.b).get());
      mpz_mul(expected.get(), expected.get(), r_inverse.get());
      mpz_mod(expected.get(), expected.get(), modulus.get());

      const bool one_array = &c.a == &c.b;
      for (const ProductRoutine& routine : kProductRoutines) {
        if (!routine.accepts(num, one_array)) {
          continue;
        }
        SCOPED_TRACE(testing::Message() << c.name << ", " << routine.name);
        Words r(num);
        routine.call(r.data(), c.a.data(), one_array ? c.a.data() : c.b.data(), n.data(), n0, num);
        EXPECT_EQ(r, expected.words(num));
        // The result written over the first operand.
        Words in_place = c.a;
        routine.call(in_place.data(), in_place.data(), one_array ? in_place.data() : c.b.data(),
                     n.data(), n0, num);
        EXPECT_EQ(in_place, expected.words(num));
      }
    }
  }
}

TEST(QizLcBnKernel, KaratsubaProductsMatchGmp) {
  std::mt19937_64 rng(20126);
  using Mul = void (*)(BN_ULONG*, const BN_ULONG*, const BN_ULONG*, BN_ULONG*);
  using Sqr = void (*)(BN_ULONG*, const BN_ULONG*, BN_ULONG*);
  struct Kernel {
    std::size_t num;
    Mul mul;
    Sqr sqr;
  };
  const Kernel kernels[] = {{16, bn_karatsuba_mul_16, bn_karatsuba_sqr_16},
                            {24, bn_karatsuba_mul_24, bn_karatsuba_sqr_24},
                            {32, bn_karatsuba_mul_32, bn_karatsuba_sqr_32}};
  for (const auto& [num, mul, sqr] : kernels) {
    SCOPED_TRACE(testing::Message() << num << " words");
    const Words ones(num, ~BN_ULONG{0});
    Words x = random_words(rng, num), y = random_words(rng, num);
    Words low_high(num, 0);  // low half below the high half, as the signs flip
    low_high.back() = 1;
    const std::pair<const Words&, const Words&> operands[] = {
        {x, y}, {y, x}, {ones, ones}, {ones, low_high}, {low_high, x}};
    for (const auto& [a, b] : operands) {
      Mpz product, square;
      mpz_mul(product.get(), mpz_of(a).get(), mpz_of(b).get());
      mpz_mul(square.get(), mpz_of(a).get(), mpz_of(a).get());
      Words z(2 * num), zz(2 * num), t(kMontKernelScratchWords);
      mul(z.data(), a.data(), b.data(), t.data());
      sqr(zz.data(), a.data(), t.data());
      EXPECT_EQ(z, product.words(2 * num));
      EXPECT_EQ(zz, square.words(2 * num));
    }
  }
}

TEST(QizLcBnKernel, ColumnProductsMatchGmpTruncated) {
  struct Sizes {
    std::size_t m, n, k;
  };
  std::mt19937_64 rng(127);
  const Sizes sizes[] = {{1, 1, 2}, {8, 8, 16},  {24, 24, 48}, {3, 5, 8},
                         {5, 3, 8}, {7, 7, 9},   {6, 2, 3},    {4, 4, 0}};
  for (const Sizes& s : sizes) {
    SCOPED_TRACE(testing::Message() << s.m << " x " << s.n << " words into " << s.k);
    Words x = random_words(rng, s.m);
    Words y = random_words(rng, s.n);
    x.back() = ~BN_ULONG{0};  // carries through every column
    Mpz product, square;
    mpz_mul(product.get(), mpz_of(x).get(), mpz_of(y).get());
    mpz_mul(square.get(), mpz_of(x).get(), mpz_of(x).get());
    Words z(s.k + 1, 7);
    bn_mul_generic_words(s.k, z.data(), s.m, x.data(), s.n, y.data());
    EXPECT_EQ(Words(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(s.k)), product.words(s.k));
    EXPECT_EQ(z.back(), BN_ULONG{7});
    Words zz(s.k + 1, 7);
    bn_sqr_generic_words(s.k, zz.data(), s.m, x.data());
    EXPECT_EQ(Words(zz.begin(), zz.begin() + static_cast<std::ptrdiff_t>(s.k)), square.words(s.k));
    EXPECT_EQ(zz.back(), BN_ULONG{7});
  }
}

TEST(QizLcBnKernel, ReductionQuotientClearsTheLowHalf) {
  std::mt19937_64 rng(128);
  for (const std::size_t k : {8, 16, 24, 64}) {
    SCOPED_TRACE(testing::Message() << k << " words");
    Words m = random_words(rng, k);
    m.front() |= 1;
    m.back() |= BN_ULONG{1} << 63;  // large enough for a carry out of the top
    Words z = random_words(rng, 2 * k);
    const Mpz original = mpz_of(z);
    const BN_ULONG carry = bn_mont_reduce_words(k, z.data(), m.data(), bn_neg_inv_mod_r_u64(m[0]));

    // z + q m, with q the low half left behind, is the high half (and the
    // carry) times 2^(64 k).
    Mpz sum;
    mpz_mul(sum.get(), mpz_of(Words(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(k))).get(),
            mpz_of(m).get());
    mpz_add(sum.get(), sum.get(), original.get());
    Words high(z.begin() + static_cast<std::ptrdiff_t>(k), z.end());
    high.push_back(carry);
    Mpz expected = mpz_of(high);
    mpz_mul_2exp(expected.get(), expected.get(), BN_BITS2 * k);
    EXPECT_EQ(mpz_cmp(sum.get(), expected.get()), 0);
  }
}

}  // namespace
