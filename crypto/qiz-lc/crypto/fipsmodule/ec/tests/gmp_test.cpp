// GMP as the reference for the derived curve constants and for field and
// scalar arithmetic on random values of every group.
#include <gmp.h>

#include <vector>

#include "crypto/qiz-lc/crypto/fipsmodule/ec/tests/ec_testing.hpp"

namespace {

using namespace qiz_lc_ec_testing;
using namespace qiz::lc::ec;

class Mpz {
 public:
  Mpz() { mpz_init(value_); }
  Mpz(const BN_ULONG* words, std::size_t num) : Mpz() {
    mpz_import(value_, num, -1, sizeof(BN_ULONG), 0, 0, words);
  }
  explicit Mpz(const BIGNUM* bn) : Mpz(bn->d, static_cast<std::size_t>(bn->width)) {}
  ~Mpz() { mpz_clear(value_); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  mpz_ptr get() { return value_; }
  mpz_srcptr get() const { return value_; }
  bool operator==(const Mpz& other) const { return mpz_cmp(value_, other.value_) == 0; }

 private:
  mpz_t value_;
};

// x R^-1 mod m, R = 2^(64 num): the plain value of a Montgomery form.
void from_montgomery(Mpz& out, const Mpz& x, const Mpz& m, std::size_t num) {
  Mpz r, r_inv;
  mpz_setbit(r.get(), 64 * num);
  ASSERT_TRUE(mpz_invert(r_inv.get(), r.get(), m.get()));
  mpz_mul(out.get(), x.get(), r_inv.get());
  mpz_mod(out.get(), out.get(), m.get());
}

class QizLcEcGroupGmp : public testing::TestWithParam<Curve> {};
class QizLcEcFelemGmp : public testing::TestWithParam<Curve> {};

TEST_P(QizLcEcGroupGmp, DerivedMontgomeryConstants) {
  const EC_GROUP* group = GetParam().get();
  for (const BN_MONT_CTX* mont : {&group->field, &group->order}) {
    const std::size_t num = static_cast<std::size_t>(mont->N.width);
    const Mpz m(&mont->N), rr(&mont->RR);
    Mpz want_rr, want_n0, two64;
    mpz_setbit(want_rr.get(), 128 * num);
    mpz_mod(want_rr.get(), want_rr.get(), m.get());
    EXPECT_TRUE(rr == want_rr);
    mpz_setbit(two64.get(), 64);
    ASSERT_TRUE(mpz_invert(want_n0.get(), m.get(), two64.get()));
    mpz_sub(want_n0.get(), two64.get(), want_n0.get());
    EXPECT_EQ(mont->n0[0], mpz_get_ui(want_n0.get()));
    EXPECT_EQ(mont->n0[1], 0u);
  }
  // The stored one, b and G are 1, b and G's coordinates in the group's
  // field form: plain for P-224 and P-521, Montgomery forms for the others.
  const std::size_t num = static_cast<std::size_t>(group->field.N.width);
  const Mpz p(&group->field.N);
  const bool plain = GetParam().nid == NID_secp224r1 || GetParam().nid == NID_secp521r1;
  const auto value = [&](Mpz& out, const EC_FELEM& stored) {
    if (plain) {
      mpz_set(out.get(), Mpz(stored.words, num).get());
    } else {
      from_montgomery(out, Mpz(stored.words, num), p, num);
    }
  };
  Mpz one, b_value, gx_value;
  value(one, group->generator.raw.Z);
  EXPECT_EQ(mpz_cmp_ui(one.get(), 1), 0);
  const BnPtr b(BN_new()), gx(BN_new());
  ASSERT_TRUE(EC_GROUP_get_curve_GFp(group, nullptr, nullptr, b.get(), nullptr));
  ASSERT_TRUE(EC_POINT_get_affine_coordinates_GFp(group, EC_GROUP_get0_generator(group), gx.get(),
                                                  nullptr, nullptr));
  value(b_value, group->b);
  value(gx_value, group->generator.raw.X);
  EXPECT_TRUE(b_value == Mpz(b.get()));
  EXPECT_TRUE(gx_value == Mpz(gx.get()));
}

// A random value below m, as words.
std::vector<BN_ULONG> random_below(std::mt19937_64& rng, const Mpz& m, std::size_t num) {
  std::vector<BN_ULONG> words(num);
  Mpz value;
  do {
    for (auto& w : words) {
      w = rng();
    }
    mpz_import(value.get(), num, -1, sizeof(BN_ULONG), 0, 0, words.data());
    mpz_fdiv_r_2exp(value.get(), value.get(), mpz_sizeinbase(m.get(), 2));
  } while (mpz_cmp(value.get(), m.get()) >= 0);
  std::fill(words.begin(), words.end(), 0);
  mpz_export(words.data(), nullptr, -1, sizeof(BN_ULONG), 0, 0, value.get());
  return words;
}

TEST_P(QizLcEcFelemGmp, FieldArithmeticOnRandomValues) {
  const EC_GROUP* group = GetParam().get();
  const std::size_t num = static_cast<std::size_t>(group->field.N.width);
  const Mpz p(&group->field.N);
  std::mt19937_64 rng(static_cast<unsigned>(EC_GROUP_get_curve_name(group)));
  // Field elements hold Montgomery forms; the plain value of each result is
  // compared, so the check does not depend on the representation.
  auto plain = [&](const EC_FELEM& f) {
    Mpz out;
    from_montgomery(out, Mpz(f.words, num), p, num);
    return mpz_get_str(nullptr, 16, out.get());
  };
  auto expect = [&](const EC_FELEM& got, const Mpz& want, const char* what) {
    Mpz reduced;
    mpz_mod(reduced.get(), want.get(), p.get());
    char* got_hex = plain(got);
    char* want_hex = mpz_get_str(nullptr, 16, reduced.get());
    EXPECT_STREQ(got_hex, want_hex) << what;
    free(got_hex);
    free(want_hex);
  };
  for (int i = 0; i < 8; i++) {
    EC_FELEM a{}, b{}, r{};
    const auto a_words = random_below(rng, p, num), b_words = random_below(rng, p, num);
    std::copy(a_words.begin(), a_words.end(), a.words);
    std::copy(b_words.begin(), b_words.end(), b.words);
    Mpz am, bm, a_plain, b_plain, want;
    mpz_import(am.get(), num, -1, 8, 0, 0, a.words);
    mpz_import(bm.get(), num, -1, 8, 0, 0, b.words);
    from_montgomery(a_plain, am, p, num);
    from_montgomery(b_plain, bm, p, num);

    ec_felem_add(group, &r, &a, &b);
    mpz_add(want.get(), a_plain.get(), b_plain.get());
    expect(r, want, "add");
    ec_felem_sub(group, &r, &a, &b);
    mpz_sub(want.get(), a_plain.get(), b_plain.get());
    expect(r, want, "sub");
    ec_felem_neg(group, &r, &a);
    mpz_neg(want.get(), a_plain.get());
    expect(r, want, "neg");
    ec_GFp_mont_felem_mul(group, &r, &a, &b);
    mpz_mul(want.get(), a_plain.get(), b_plain.get());
    expect(r, want, "mul");
    ec_GFp_mont_felem_sqr(group, &r, &a);
    mpz_mul(want.get(), a_plain.get(), a_plain.get());
    expect(r, want, "sqr");

    const BN_ULONG exponent[2] = {rng(), rng()};
    Mpz e(exponent, 2);
    ec_GFp_mont_felem_exp(group, &r, &a, exponent, 2);
    mpz_powm(want.get(), a_plain.get(), e.get(), p.get());
    expect(r, want, "exp");

    // A wide value below p R reduces to itself modulo p.
    Mpz bound;
    mpz_mul_2exp(bound.get(), p.get(), 64 * num);
    const auto wide = random_below(rng, bound, 2 * num);
    ec_GFp_mont_felem_reduce(group, &r, wide.data(), 2 * num);
    expect(r, Mpz(wide.data(), 2 * num), "reduce");
  }
}

// Addition and subtraction are the same on plain and Montgomery forms; the
// edges are where the carry out of the top word (2p - 2 passes 2^(64 num) on
// the 256-bit fields), a sum of exactly p, or a borrow decide the result.
TEST_P(QizLcEcFelemGmp, AdditionAndSubtractionAtTheRangeEdges) {
  const EC_GROUP* group = GetParam().get();
  const std::size_t num = static_cast<std::size_t>(group->field.N.width);
  const Mpz p(&group->field.N);
  std::vector<Mpz> edges(5);
  mpz_set_ui(edges[1].get(), 1);
  mpz_sub_ui(edges[2].get(), p.get(), 1);
  mpz_sub_ui(edges[3].get(), p.get(), 2);
  mpz_fdiv_q_2exp(edges[4].get(), p.get(), 1);
  const auto felem = [&](const Mpz& value) {
    EC_FELEM out{};
    mpz_export(out.words, nullptr, -1, sizeof(BN_ULONG), 0, 0, value.get());
    return out;
  };
  // 0, 1, p - 1, p - 2, (p - 1) / 2, every ordered pair.
  for (std::size_t i = 0; i < edges.size(); ++i) {
    for (std::size_t j = 0; j < edges.size(); ++j) {
      SCOPED_TRACE(testing::Message() << "edges " << i << ", " << j);
      const Mpz& a = edges[i];
      const Mpz& b = edges[j];
      const EC_FELEM fa = felem(a), fb = felem(b);
      EC_FELEM sum{}, difference{};
      ec_felem_add(group, &sum, &fa, &fb);
      ec_felem_sub(group, &difference, &fa, &fb);
      Mpz want_sum, want_difference;
      mpz_add(want_sum.get(), a.get(), b.get());
      mpz_mod(want_sum.get(), want_sum.get(), p.get());
      mpz_sub(want_difference.get(), a.get(), b.get());
      mpz_mod(want_difference.get(), want_difference.get(), p.get());
      EXPECT_TRUE(Mpz(sum.words, num) == want_sum);
      EXPECT_TRUE(Mpz(difference.words, num) == want_difference);
    }
  }
}

TEST_P(QizLcEcFelemGmp, ScalarArithmeticOnRandomValues) {
  const EC_GROUP* group = GetParam().get();
  const std::size_t num = order_words(group);
  const Mpz n(&group->order.N);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 8; i++) {
    const EC_SCALAR a = random_scalar(group, rng), b = random_scalar(group, rng);
    const Mpz am(a.words, num), bm(b.words, num);
    Mpz want, got;
    EC_SCALAR r;

    ec_scalar_add(group, &r, &a, &b);
    mpz_add(want.get(), am.get(), bm.get());
    mpz_mod(want.get(), want.get(), n.get());
    EXPECT_TRUE(Mpz(r.words, num) == want) << "add";

    // a b R^-1 mod n.
    ec_scalar_mul_montgomery(group, &r, &a, &b);
    mpz_mul(want.get(), am.get(), bm.get());
    from_montgomery(want, want, n, num);
    EXPECT_TRUE(Mpz(r.words, num) == want) << "Montgomery product";

    // The inverse of a Montgomery form is the Montgomery form of the inverse.
    EC_SCALAR a_mont, inv, inv_plain;
    ec_scalar_to_montgomery(group, &a_mont, &a);
    ec_scalar_inv0_montgomery(group, &inv, &a_mont);
    ec_scalar_from_montgomery(group, &inv_plain, &inv);
    ASSERT_TRUE(mpz_invert(want.get(), am.get(), n.get()));
    EXPECT_TRUE(Mpz(inv_plain.words, num) == want) << "inverse";
    ASSERT_TRUE(ec_scalar_to_montgomery_inv_vartime(group, &r, &a));
    EXPECT_TRUE(ec_scalar_equal_vartime(group, &r, &inv)) << "variable-time inverse";
  }
}

INSTANTIATE_TEST_SUITE_P(, QizLcEcGroupGmp, testing::ValuesIn(kCurves), curve_name);
INSTANTIATE_TEST_SUITE_P(, QizLcEcFelemGmp, testing::ValuesIn(kCurves), curve_name);

}  // namespace
