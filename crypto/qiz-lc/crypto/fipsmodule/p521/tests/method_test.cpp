// The P-521 method against the generic method on the same curve: the
// group's plain constants, the edge cases of each slot, a differential over
// random inputs per slot, and every entry of the fixed-base table.
#include <vector>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/p521/tests/p521_testing.hpp"
#include "crypto/testing/armcap_rounds.hpp"

namespace qiz_lc_p521_testing {
namespace {

class QizLcP521 : public kelvo::crypto::testing::NamedTwins {};

const EC_GROUP* fast() { return EC_group_p521(); }

// Words 8.25 to 8.75 of a written field element: the six bytes above the 66.
bool high_bytes_zero(const EC_FELEM& a) { return (a.words[8] >> 16) == 0; }

bool high_bytes_zero(const EC_JACOBIAN& p) {
  return high_bytes_zero(p.X) && high_bytes_zero(p.Y) && high_bytes_zero(p.Z);
}

// The fast group keeps field elements as plain residues and the generic one in Montgomery form, so
// values are converted before they are compared across the two.
TEST_F(QizLcP521, GroupIsPlainOnItsOwnMethod) {
  const EC_METHOD* meth = fast()->meth;
  EXPECT_EQ(meth, ec::EC_GFp_nistp521_method());
  EXPECT_NE(generic_p521()->meth, meth);
  // One is 1 and a is p - 3 themselves; G is the standard's words.
  EXPECT_EQ(std::memcmp(ec::ec_felem_one(fast())->words, p521::p521_felem_one, 72), 0);
  // The low word of p is all ones, so subtracting 3 borrows nothing from the words above it.
  Words p_minus_3 = {p521::kP[0] - 3, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, 0x1ff};
  EXPECT_EQ(std::memcmp(fast()->a.words, p_minus_3.data(), 72), 0);
  // The table starts with the x coordinate of G in its first nine words, so the stored generator
  // must match it byte for byte.
  EXPECT_EQ(std::memcmp(fast()->generator.raw.X.words, p521::p521_scalar_mul_base_table, 72), 0);
  EXPECT_TRUE(same_affine(to_mont(fast()->generator.raw), generic_p521()->generator.raw));
  const EC_FELEM b = to_mont(fast()->b);
  EXPECT_TRUE(ec::ec_felem_equal(generic_p521(), &generic_p521()->b, &b));
  // The slots the method leaves to their callers' fallbacks.
  EXPECT_EQ(meth->jacobian_to_affine_batch, nullptr);
  EXPECT_EQ(meth->mul_batch, nullptr);
  EXPECT_EQ(meth->mul_public_batch, nullptr);
  EXPECT_EQ(meth->init_precomp, nullptr);
  EXPECT_EQ(meth->mul_precomp, nullptr);
  EXPECT_EQ(meth->felem_reduce, nullptr);
  EXPECT_EQ(meth->felem_exp, nullptr);
}

TEST_F(QizLcP521, AffineConversionEdges) {
  std::mt19937_64 rng(22);
  const EC_JACOBIAN pm = random_point(rng);
  EC_FELEM want_x, want_y, x, y;
  // The generic method supplies the expected coordinates in Montgomery form; the conversion to
  // plain form below lets memcmp compare all nine words.
  ASSERT_TRUE(ec::ec_GFp_mont_point_get_affine_coordinates(generic_p521(), &pm, &want_x, &want_y));
  want_x = to_plain(want_x);
  want_y = to_plain(want_y);
  const EC_JACOBIAN p = to_plain(pm);
  // A marker value: an output that still holds it was not written.
  const EC_FELEM untouched = {{7, 7, 7, 7, 7, 7, 7, 7, 7}};
  x = y = untouched;
  // Either output pointer may be null. The coordinate asked for must be right, and the other
  // variable must keep its marker.
  ASSERT_TRUE(fast()->meth->point_get_affine_coordinates(fast(), &p, &x, nullptr));
  EXPECT_EQ(std::memcmp(&x, &want_x, sizeof x), 0);
  EXPECT_EQ(std::memcmp(&y, &untouched, sizeof y), 0);
  ASSERT_TRUE(fast()->meth->point_get_affine_coordinates(fast(), &p, nullptr, &y));
  EXPECT_EQ(std::memcmp(&y, &want_y, sizeof y), 0);
  // With both outputs null the call still reports whether the point is finite.
  EXPECT_TRUE(fast()->meth->point_get_affine_coordinates(fast(), &p, nullptr, nullptr));

  // Z = 1, Z = p - 1 and (X l^2, Y l^3, l) for l = 3.
  const EC_FELEM one = {{1}}, minus_one = {{p521::kP[0] - 1, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, 0x1ff}};
  EC_FELEM minus_y;
  // For Z = -1, Z^2 is 1 and Z^3 is -1, so x = X / Z^2 is unchanged and y = Y / Z^3 changes sign.
  ec::ec_felem_neg(fast(), &minus_y, &want_y);
  EC_JACOBIAN scaled = {want_x, want_y, {{3}}};
  const EC_FELEM nine = {{9}}, twenty_seven = {{27}};
  // X takes 3^2 = 9 and Y takes 3^3 = 27, which the division by Z^2 and Z^3 must cancel, giving
  // the original affine point.
  fast()->meth->felem_mul(fast(), &scaled.X, &scaled.X, &nine);
  fast()->meth->felem_mul(fast(), &scaled.Y, &scaled.Y, &twenty_seven);
  struct Case {
    EC_JACOBIAN point;
    EC_FELEM x, y;
  };
  for (const Case& c : {Case{{want_x, want_y, one}, want_x, want_y}, Case{{want_x, want_y, minus_one}, want_x, minus_y},
                        Case{scaled, want_x, want_y}}) {
    ASSERT_TRUE(fast()->meth->point_get_affine_coordinates(fast(), &c.point, &x, &y));
    EXPECT_EQ(std::memcmp(&x, &c.x, sizeof x), 0);
    EXPECT_EQ(std::memcmp(&y, &c.y, sizeof y), 0);
  }

  // X and Y stay nonzero, so the point counts as infinity by its Z alone.
  EC_JACOBIAN inf = p;
  inf.Z = EC_FELEM{};
  x = y = untouched;
  // An error left in the queue by earlier calls would be the one that ERR_peek_error reports.
  ERR_clear_error();
  EXPECT_FALSE(fast()->meth->point_get_affine_coordinates(fast(), &inf, &x, &y));
  // Peeking leaves the error queued, so the library is checked before take_error is called for the
  // reason.
  EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), ERR_LIB_EC);
  EXPECT_EQ(ERR_GET_REASON(take_error()), EC_R_POINT_AT_INFINITY);
  // A failed conversion must leave both outputs as they were.
  EXPECT_EQ(std::memcmp(&x, &untouched, sizeof x), 0);
  EXPECT_EQ(std::memcmp(&y, &untouched, sizeof y), 0);
}

TEST_F(QizLcP521, FieldBytesRefuseWrongLengthsAndP) {
  // One byte longer than an encoding, so that the length 67 below stays inside the buffer.
  std::uint8_t p_bytes[67] = {};
  bn::bn_words_to_big_endian(p_bytes, 66, p521::kP, 9);
  const EC_FELEM untouched = {{7, 7, 7, 7, 7, 7, 7, 7, 7}};
  // At 66 bytes the value p itself is refused. The first 65 bytes hold less than 2^520, which is
  // below p, so there the length alone is the ground for refusal. The error reason is the same for
  // all three lengths.
  for (const std::size_t bad_len : {std::size_t{66}, std::size_t{65}, std::size_t{67}}) {
    EC_FELEM out = untouched;
    ERR_clear_error();
    EXPECT_FALSE(fast()->meth->felem_from_bytes(fast(), &out, p_bytes, bad_len)) << bad_len;
    EXPECT_EQ(ERR_GET_REASON(take_error()), EC_R_BIGNUM_OUT_OF_RANGE) << bad_len;
  }
  // The encoding is big-endian, so index 65 is the lowest byte; it goes from 0xff to 0xfe without
  // a borrow.
  p_bytes[65] -= 1;  // p - 1 is the largest accepted
  EC_FELEM out{};
  ASSERT_TRUE(fast()->meth->felem_from_bytes(fast(), &out, p_bytes, 66));
  std::uint8_t back[66];
  std::size_t len = 0;
  fast()->meth->felem_to_bytes(fast(), back, &len, &out);
  ASSERT_EQ(len, 66u);
  EXPECT_EQ(std::memcmp(back, p_bytes, 66), 0);
}

TEST_F(QizLcP521, PointSlotEdges) {
  std::mt19937_64 rng(24);
  const EC_JACOBIAN pm = random_point(rng), p = to_plain(pm);
  EC_JACOBIAN sum, twice;
  // Equal inputs make both differences in the addition formula zero, so the slot has to fall back
  // on doubling. The results are compared as affine points because their Z may differ.
  fast()->meth->add(fast(), &sum, &p, &p);
  fast()->meth->dbl(fast(), &twice, &p);
  EXPECT_TRUE(same_affine(to_mont(sum), to_mont(twice)));
  EXPECT_TRUE(high_bytes_zero(sum) && high_bytes_zero(twice));
  EC_JACOBIAN inf = p;
  inf.Z = EC_FELEM{};
  // With infinity on either side the other operand must come back word for word, its Z included
  // and not rescaled.
  fast()->meth->add(fast(), &sum, &p, &inf);
  EXPECT_EQ(std::memcmp(&sum, &p, sizeof sum), 0);
  fast()->meth->add(fast(), &sum, &inf, &p);
  EXPECT_EQ(std::memcmp(&sum, &p, sizeof sum), 0);

  const EC_SCALAR zero{};
  EC_JACOBIAN r;
  fast()->meth->mul(fast(), &r, &p, &zero);
  const EC_JACOBIAN all_zero{};
  // Stricter than a check for infinity: X and Y have to be zero as well as Z.
  EXPECT_EQ(std::memcmp(&r, &all_zero, sizeof r), 0);
  const EC_SCALAR k = random_scalar(fast(), rng);
  EC_JACOBIAN by_base, by_mul, by_public;
  // The same k G by three routes: the fixed-base slot, the variable-point slot given G, and the
  // public slot, whose second term 0 p adds nothing.
  fast()->meth->mul_base(fast(), &by_base, &k);
  fast()->meth->mul(fast(), &by_mul, &fast()->generator.raw, &k);
  fast()->meth->mul_public(fast(), &by_public, &k, &p, &zero);
  EXPECT_TRUE(same_affine(to_mont(by_base), to_mont(by_mul)));
  EXPECT_TRUE(same_affine(to_mont(by_base), to_mont(by_public)));
  EXPECT_TRUE(high_bytes_zero(by_base) && high_bytes_zero(by_mul) && high_bytes_zero(by_public));
}

// The numeric value also serves as trace label and as part of the random seed, so reordering the
// names changes the inputs of each slot.
enum class Slot { kAffine, kAdd, kDbl, kMul, kMulBase, kMulPublic, kCmpX, kField };

// The slots that one test instance runs in turn.
struct SlotGroup {
  const char* name;
  std::vector<Slot> slots;
};

void PrintTo(const SlotGroup& c, std::ostream* os) { *os << c.name; }

// NamedTwins provides the fixture, and WithParamInterface adds the parameter that TEST_P needs.
class QizLcP521Differential : public kelvo::crypto::testing::NamedTwins,
                              public testing::WithParamInterface<SlotGroup> {};

// Random points by a walk: each step adds a point and rescales Z.
EC_JACOBIAN walk(const EC_JACOBIAN& p, const EC_JACOBIAN& step, std::mt19937_64& rng) {
  EC_JACOBIAN out;
  ec::ec_GFp_mont_add(generic_p521(), &out, &p, &step);
  return rescaled(out, rng);
}

constexpr int kRandomInputs = 8;

TEST_P(QizLcP521Differential, AgreesWithTheGenericMethod) {
  const EC_GROUP* generic = generic_p521();
  for (const Slot slot : GetParam().slots) {
    SCOPED_TRACE(static_cast<int>(slot));
    // Each slot has its own seed, 30 for kAffine up to 37 for kField, so its inputs do not depend
    // on the group it sits in or on the slots run before it.
    std::mt19937_64 rng(30 + static_cast<int>(slot));
    const EC_JACOBIAN& step = generic->generator.raw;
    EC_JACOBIAN pm = step, qm;
    ec::ec_GFp_mont_dbl(generic, &qm, &step);
    for (int i = 0; i < kRandomInputs; ++i) {
      // pm moves on by G and qm by the new pm. From G and 2 G the first round gives 2 G and 4 G,
      // the next 3 G and 7 G, so p and q stay distinct and the addition slot sees its general
      // case.
      pm = walk(pm, step, rng);
      qm = walk(qm, pm, rng);
      // The fast method gets the plain copies and the generic method the Montgomery originals of
      // the same points.
      const EC_JACOBIAN p = to_plain(pm), q = to_plain(qm);
      const EC_SCALAR k = random_scalar(generic, rng), k2 = random_scalar(generic, rng);
      EC_JACOBIAN got, want;
      switch (slot) {
        case Slot::kAffine: {
          EC_FELEM x, y, wx, wy;
          ASSERT_TRUE(fast()->meth->point_get_affine_coordinates(fast(), &p, &x, &y));
          ASSERT_TRUE(generic->meth->point_get_affine_coordinates(generic, &pm, &wx, &wy));
          wx = to_plain(wx);
          wy = to_plain(wy);
          ASSERT_EQ(std::memcmp(&x, &wx, sizeof x), 0) << i;
          ASSERT_EQ(std::memcmp(&y, &wy, sizeof y), 0) << i;
          // This case has compared its own results; got and want are not set, so the point checks
          // after the switch must be skipped.
          continue;
        }
        case Slot::kAdd:
          fast()->meth->add(fast(), &got, &p, &q);
          generic->meth->add(generic, &want, &pm, &qm);
          break;
        case Slot::kDbl:
          fast()->meth->dbl(fast(), &got, &p);
          generic->meth->dbl(generic, &want, &pm);
          break;
        case Slot::kMul:
          fast()->meth->mul(fast(), &got, &p, &k);
          generic->meth->mul(generic, &want, &pm, &k);
          break;
        case Slot::kMulBase:
          fast()->meth->mul_base(fast(), &got, &k);
          generic->meth->mul_base(generic, &want, &k);
          break;
        case Slot::kMulPublic:
          // Both sides compute k G + k2 P, the generic one through the library's public entry
          // point.
          fast()->meth->mul_public(fast(), &got, &k, &p, &k2);
          ASSERT_TRUE(ec::ec_point_mul_scalar_public(generic, &want, &k, &pm, &k2));
          break;
        case Slot::kCmpX: {
          EC_SCALAR x_mod_n;
          ASSERT_TRUE(ec::ec_get_x_coordinate_as_scalar(generic, &x_mod_n, &pm));
          // The x coordinate of P reduced modulo n has to match P. The random k below will almost
          // surely not match, so the two methods are also compared on a refusal.
          ASSERT_EQ(fast()->meth->cmp_x_coordinate(fast(), &p, &x_mod_n), 1) << i;
          ASSERT_EQ(fast()->meth->cmp_x_coordinate(fast(), &p, &k), generic->meth->cmp_x_coordinate(generic, &pm, &k))
              << i;
          continue;
        }
        case Slot::kField: {
          EC_FELEM prod, sq, wprod, wsq;
          fast()->meth->felem_mul(fast(), &prod, &p.X, &q.Y);
          fast()->meth->felem_sqr(fast(), &sq, &p.Z);
          generic->meth->felem_mul(generic, &wprod, &pm.X, &qm.Y);
          generic->meth->felem_sqr(generic, &wsq, &pm.Z);
          wprod = to_plain(wprod);
          wsq = to_plain(wsq);
          ASSERT_EQ(std::memcmp(&prod, &wprod, sizeof prod), 0) << i;
          ASSERT_EQ(std::memcmp(&sq, &wsq, sizeof sq), 0) << i;
          std::uint8_t a[66], b[66];
          std::size_t a_len, b_len;
          // The words of p.X and pm.X differ, one plain and one Montgomery, but they stand for the
          // same residue and must encode to the same bytes.
          fast()->meth->felem_to_bytes(fast(), a, &a_len, &p.X);
          generic->meth->felem_to_bytes(generic, b, &b_len, &pm.X);
          ASSERT_EQ(a_len, b_len);
          ASSERT_EQ(std::memcmp(a, b, a_len), 0) << i;
          continue;
        }
      }
      // Shared by the slots that yield a point. Projective results may differ in Z, so equality is
      // decided on affine coordinates.
      ASSERT_TRUE(high_bytes_zero(got)) << i;
      ASSERT_TRUE(same_affine(to_mont(got), want)) << i;
    }
  }
}

// The two groups together cover all eight slots; a slot added to the enum runs only when it is
// listed here as well.
INSTANTIATE_TEST_SUITE_P(, QizLcP521Differential,
                         testing::Values(SlotGroup{"PointsAndField",
                                                   {Slot::kAffine, Slot::kAdd, Slot::kDbl, Slot::kCmpX, Slot::kField}},
                                         SlotGroup{"Multiplications", {Slot::kMul, Slot::kMulBase, Slot::kMulPublic}}),
                         [](const testing::TestParamInfo<SlotGroup>& info) { return std::string(info.param.name); });

TEST_F(QizLcP521, EveryBaseTableEntry) {
  const EC_GROUP* generic = generic_p521();
  // 27 sub-tables of 16 points, each with two coordinates of 72 bytes, make 62208 bytes.
  EXPECT_EQ(sizeof p521::p521_scalar_mul_base_table, 27u * 16 * 2 * 72);
  EC_JACOBIAN base = generic->generator.raw;
  // Sub-table m holds the odd multiples 1, 3, ..., 31 of 2^(20 m) G, rebuilt here with the generic
  // method.
  for (int m = 0; m < p521::kBaseSubTables; ++m) {
    EC_JACOBIAN multiples[16], twice;
    ec::ec_GFp_mont_dbl(generic, &twice, &base);
    multiples[0] = base;
    for (int k = 1; k < 16; ++k) {
      // Each step adds twice the base, so multiples[k] is (2k + 1) base: index 1 is 3 base and
      // index 15 is 31 base.
      ec::ec_GFp_mont_add(generic, &multiples[k], &multiples[k - 1], &twice);
    }
    EC_AFFINE affine[16];
    ASSERT_TRUE(ec::ec_jacobian_to_affine_batch(generic, affine, multiples, 16));
    for (int k = 0; k < 16; ++k) {
      // An entry takes 18 words, x then y. For m = 1 and k = 2 the offset is 18 * 18 = 324 words,
      // the entry for 5 * 2^20 G.
      const std::uint64_t* entry = p521::p521_scalar_mul_base_table + (16 * m + k) * 18;
      ASSERT_EQ(std::memcmp(entry, to_plain(affine[k].X).words, 72), 0) << m << " " << k;
      ASSERT_EQ(std::memcmp(entry + 9, to_plain(affine[k].Y).words, 72), 0) << m << " " << k;
    }
    // Twenty doublings in place take the base from 2^(20 m) G to 2^(20 (m + 1)) G for the next
    // sub-table.
    for (int d = 0; d < 20; ++d) {
      ec::ec_GFp_mont_dbl(generic, &base, &base);
    }
  }
}

}  // namespace
}  // namespace qiz_lc_p521_testing
