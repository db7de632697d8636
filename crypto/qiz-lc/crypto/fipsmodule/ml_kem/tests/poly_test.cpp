// The polynomial arithmetic against FIPS 203's definitions, on each back end
// and with the back ends alternating call by call, with the bounds each
// routine promises to the next.
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/poly.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/tests/fips203_oracle.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/tests/paths.hpp"

namespace {

using mlkem_testing::path_schedules;
using qiz::lc::mlkem::MulCache;
using qiz::lc::mlkem::Poly;
namespace mlkem = qiz::lc::mlkem;

constexpr int kEightQ = 8 * fips203::q;
constexpr int kR = 65536 % fips203::q;

Poly random_poly(std::mt19937_64& rng, int low, int high) {
  std::uniform_int_distribution<int> dist(low, high);
  Poly p;
  for (auto& c : p.coeffs) {
    c = static_cast<std::int16_t>(dist(rng));
  }
  return p;
}

Poly filled(std::int16_t value) {
  Poly p;
  std::fill(std::begin(p.coeffs), std::end(p.coeffs), value);
  return p;
}

fips203::Coeffs canonical(const Poly& p) {
  fips203::Coeffs c;
  for (int i = 0; i < 256; ++i) {
    c[i] = fips203::mod_q(p.coeffs[i]);
  }
  return c;
}

fips203::Coeffs times(const fips203::Coeffs& a, int factor) {
  fips203::Coeffs c;
  for (int i = 0; i < 256; ++i) {
    c[i] = fips203::mod_q(static_cast<long long>(a[i]) * factor);
  }
  return c;
}

int max_magnitude(const std::int16_t* coeffs, int n) {
  int m = 0;
  for (int i = 0; i < n; ++i) {
    m = std::max(m, std::abs(int{coeffs[i]}));
  }
  return m;
}

void basemul_acc(int k, Poly* r, const Poly* a, const Poly* b, const MulCache* cache) {
  switch (k) {
    case 2:
      return mlkem::mlkem_polyvec_basemul_acc_k2(r, a, b, cache);
    case 3:
      return mlkem::mlkem_polyvec_basemul_acc_k3(r, a, b, cache);
    default:
      return mlkem::mlkem_polyvec_basemul_acc_k4(r, a, b, cache);
  }
}

// As in a matrix-vector product: â below 4096 (matrix entries, or a decoded
// key whose coefficients may exceed q), b̂ straight from the NTT.
TEST(QizLcMlkemPoly, ProductThroughTheNttEqualsTheProductInRq) {
  std::mt19937_64 rng(43);
  for (auto& path : path_schedules()) {
    for (const int k : {2, 3, 4}) {
      Poly a[4];
      Poly b[4];
      MulCache cache[4];
      fips203::Coeffs expected{};
      for (int j = 0; j < k; ++j) {
        a[j] = random_poly(rng, -3328, 3328);
        b[j] = random_poly(rng, -3328, 3328);
        const fips203::Coeffs product = fips203::multiply(canonical(a[j]), canonical(b[j]));
        for (int i = 0; i < 256; ++i) {
          expected[i] = fips203::mod_q(expected[i] + product[i]);
        }
        path.call([&] { mlkem::mlkem_poly_ntt(&a[j]); });
        path.call([&] { mlkem::mlkem_poly_reduce(&a[j]); });
        for (auto& c : a[j].coeffs) {
          c = static_cast<std::int16_t>(c < 4096 - fips203::q ? c + fips203::q : c);
        }
        path.call([&] { mlkem::mlkem_poly_ntt(&b[j]); });
        path.call([&] { mlkem::mlkem_poly_mulcache(&cache[j], &b[j]); });
      }
      Poly r;
      path.call([&] { basemul_acc(k, &r, a, b, cache); });
      path.call([&] { mlkem::mlkem_poly_invntt(&r); });
      EXPECT_EQ(canonical(r), expected) << path.name() << ", k = " << k;
    }
  }
}

TEST(QizLcMlkemPoly, NttThenInverseMultipliesBy2To16) {
  std::mt19937_64 rng(47);
  for (auto& path : path_schedules()) {
    Poly a = random_poly(rng, -3328, 3328);
    const fips203::Coeffs original = canonical(a);
    path.call([&] { mlkem::mlkem_poly_ntt(&a); });
    path.call([&] { mlkem::mlkem_poly_invntt(&a); });
    EXPECT_EQ(canonical(a), times(original, kR)) << path.name();
    EXPECT_LT(max_magnitude(a.coeffs, 256), kEightQ) << path.name();
  }
}

// Inputs at the edge of the accepted range give the largest outputs.
TEST(QizLcMlkemPoly, NttAgreesWithTheDefinitionAndStaysBelow8q) {
  std::mt19937_64 rng(53);
  for (auto& path : path_schedules()) {
    for (Poly a : {random_poly(rng, -3328, 3328), filled(3328), filled(-3328), random_poly(rng, 3000, 3328)}) {
      const fips203::Coeffs expected = fips203::ntt(canonical(a));
      path.call([&] { mlkem::mlkem_poly_ntt(&a); });
      EXPECT_EQ(canonical(a), expected) << path.name();
      EXPECT_LT(max_magnitude(a.coeffs, 256), kEightQ) << path.name();
    }
  }
}

// The inverse is checked through the definition of the forward transform:
// NTT(invNTT(â)) = â·2^16.
TEST(QizLcMlkemPoly, InverseNttAcceptsEvery16BitValue) {
  std::mt19937_64 rng(59);
  Poly alternating;
  for (int i = 0; i < 256; ++i) {
    alternating.coeffs[i] = static_cast<std::int16_t>(i % 2 == 0 ? -32768 : 32767);
  }
  for (auto& path : path_schedules()) {
    for (Poly a : {filled(-32768), filled(32767), alternating, random_poly(rng, -32768, 32767)}) {
      const fips203::Coeffs expected = times(canonical(a), kR);
      path.call([&] { mlkem::mlkem_poly_invntt(&a); });
      EXPECT_LT(max_magnitude(a.coeffs, 256), kEightQ) << path.name();
      EXPECT_EQ(fips203::ntt(canonical(a)), expected) << path.name();
    }
  }
}

TEST(QizLcMlkemPoly, ReduceIsCanonicalForEvery16BitInput) {
  for (auto& path : path_schedules()) {
    for (int first = -32768; first < 32768; first += 256) {
      Poly a;
      for (int i = 0; i < 256; ++i) {
        a.coeffs[i] = static_cast<std::int16_t>(first + i);
      }
      path.call([&] { mlkem::mlkem_poly_reduce(&a); });
      for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(a.coeffs[i], fips203::mod_q(first + i)) << path.name() << ", input " << first + i;
      }
    }
    Poly edges = filled(0);
    const std::int16_t inputs[] = {-32768, 32767, 3329, -1};
    std::copy(std::begin(inputs), std::end(inputs), edges.coeffs);
    path.call([&] { mlkem::mlkem_poly_reduce(&edges); });
    EXPECT_EQ(edges.coeffs[0], 522);
    EXPECT_EQ(edges.coeffs[1], 2806);
    EXPECT_EQ(edges.coeffs[2], 0);
    EXPECT_EQ(edges.coeffs[3], 3328);
  }
}

TEST(QizLcMlkemPoly, ToMontgomeryAndTheCacheStayBelowQ) {
  std::mt19937_64 rng(61);
  for (auto& path : path_schedules()) {
    for (Poly a : {random_poly(rng, -32768, 32767), filled(-32768), filled(32767)}) {
      const fips203::Coeffs expected = times(canonical(a), kR);
      path.call([&] { mlkem::mlkem_poly_tomont(&a); });
      EXPECT_EQ(canonical(a), expected) << path.name();
      EXPECT_LT(max_magnitude(a.coeffs, 256), fips203::q) << path.name();
    }
    for (const Poly& b : {random_poly(rng, -kEightQ + 1, kEightQ - 1), filled(kEightQ - 1), filled(-kEightQ + 1)}) {
      MulCache cache;
      path.call([&] { mlkem::mlkem_poly_mulcache(&cache, &b); });
      EXPECT_LT(max_magnitude(cache.coeffs, 128), fips203::q) << path.name();
      for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(fips203::mod_q(cache.coeffs[i]),
                  fips203::mod_q(static_cast<long long>(b.coeffs[2 * i + 1]) * fips203::gamma(i)))
            << path.name() << ", pair " << i;
      }
    }
  }
}

}  // namespace
