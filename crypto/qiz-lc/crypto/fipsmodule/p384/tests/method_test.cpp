// The P-384 method against the generic method on the same curve: the edge
// cases of each slot, a differential over random inputs per slot, and every
// entry of the fixed-base table.
#include <vector>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/p384/tests/p384_testing.hpp"
#include "crypto/testing/armcap_rounds.hpp"

namespace qiz_lc_p384_testing {
namespace {

// The slots give the same words under every capability word (the twins
// test), so the masked rounds skip.
class QizLcP384 : public kelvo::crypto::testing::NamedTwins {};

// Runs the method table of the built-in P-384 group against a second group on the same curve that
// uses the generic method. Inputs are built with the generic routines, go through both tables, and
// are mostly compared as affine points, because two correct results may differ in Z. The QizLcP384
// tests fix edge cases with known answers, and the differential test feeds each entry of `Slot`
// random points and scalars. The last test rebuilds the fixed-base table from the generator and
// compares it word by word.
const EC_GROUP* fast() { return EC_group_p384(); }

TEST_F(QizLcP384, UsesItsOwnMethod) {
  // The other tests rest on this: if both groups shared one method, the comparisons would set the
  // code against itself.
  EXPECT_EQ(fast()->meth, ec::EC_GFp_nistp384_method());
  EXPECT_NE(generic_p384()->meth, fast()->meth);
}

TEST_F(QizLcP384, AffineConversionEdges) {
  std::mt19937_64 rng(22);
  const EC_JACOBIAN p = random_point(rng);
  EC_FELEM want_x, want_y, x, y;
  ASSERT_TRUE(ec::ec_GFp_mont_point_get_affine_coordinates(generic_p384(), &p, &want_x, &want_y));
  // A recognizable fill in all nine words, so that comparing the whole struct shows a write to any
  // of them, including those above the six that P-384 uses.
  const EC_FELEM untouched = {{7, 7, 7, 7, 7, 7, 7, 7, 7}};
  x = y = untouched;
  // Either output pointer may be null, and so may both; the call still succeeds for a finite point
  // and writes only what was asked for.
  ASSERT_TRUE(fast()->meth->point_get_affine_coordinates(fast(), &p, &x, nullptr));
  EXPECT_TRUE(ec::ec_felem_equal(fast(), &x, &want_x));
  EXPECT_EQ(std::memcmp(&y, &untouched, sizeof y), 0);
  ASSERT_TRUE(fast()->meth->point_get_affine_coordinates(fast(), &p, nullptr, &y));
  EXPECT_TRUE(ec::ec_felem_equal(fast(), &y, &want_y));
  EXPECT_TRUE(fast()->meth->point_get_affine_coordinates(fast(), &p, nullptr, nullptr));

  // Z = one gives X and Y back.
  const EC_JACOBIAN affine = {want_x, want_y, *ec::ec_felem_one(generic_p384())};
  ASSERT_TRUE(fast()->meth->point_get_affine_coordinates(fast(), &affine, &x, &y));
  // Compares the 48 bytes of the six words themselves, so the conversion must return the same
  // reduced words and not just an equal residue.
  EXPECT_EQ(std::memcmp(x.words, want_x.words, 48), 0);
  EXPECT_EQ(std::memcmp(y.words, want_y.words, 48), 0);

  // Z = 0 alone marks infinity; X and Y keep the old point's values, so the method cannot rely on
  // them being zero.
  EC_JACOBIAN inf = p;
  inf.Z = EC_FELEM{};
  x = y = untouched;
  // Empties the queue so that the error read below can only come from this call. The peek leaves
  // the entry queued for the next line to read its reason.
  ERR_clear_error();
  EXPECT_FALSE(fast()->meth->point_get_affine_coordinates(fast(), &inf, &x, &y));
  EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), ERR_LIB_EC);
  EXPECT_EQ(ERR_GET_REASON(take_error()), EC_R_POINT_AT_INFINITY);
  EXPECT_EQ(std::memcmp(&x, &untouched, sizeof x), 0);
  EXPECT_EQ(std::memcmp(&y, &untouched, sizeof y), 0);
}

TEST_F(QizLcP384, FieldBytes) {
  const EC_FELEM one = *ec::ec_felem_one(generic_p384());
  std::uint8_t bytes[66];
  std::size_t len = 0;
  fast()->meth->felem_to_bytes(fast(), bytes, &len, &one);
  ASSERT_EQ(len, 48u);
  // `one` is held in Montgomery form, so the expected bytes, 47 zeros and then 1, show that the
  // encoding leaves that form and is big-endian.
  std::uint8_t want[48] = {};
  want[47] = 1;
  EXPECT_EQ(std::memcmp(bytes, want, 48), 0);
  EC_FELEM back{};
  ASSERT_TRUE(fast()->meth->felem_from_bytes(fast(), &back, bytes, 48));
  EXPECT_TRUE(ec::ec_felem_equal(fast(), &back, &one));

  // p itself, and one byte too few or too many: refused, output untouched.
  std::uint8_t p_bytes[49] = {};
  qiz::lc::bn::bn_words_to_big_endian(p_bytes, 48, p384::kP, 6);
  const EC_FELEM untouched = {{7, 7, 7, 7, 7, 7, 7, 7, 7}};
  for (const std::size_t bad_len : {std::size_t{48}, std::size_t{47}, std::size_t{49}}) {
    EC_FELEM out = untouched;
    ERR_clear_error();
    EXPECT_FALSE(fast()->meth->felem_from_bytes(fast(), &out, p_bytes, bad_len)) << bad_len;
    EXPECT_EQ(ERR_GET_REASON(take_error()), EC_R_BIGNUM_OUT_OF_RANGE) << bad_len;
    EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out), 0);
  }
}

TEST_F(QizLcP384, AddOfAPointAndItselfIsTheDoubling) {
  std::mt19937_64 rng(24);
  const EC_JACOBIAN p = random_point(rng);
  EC_JACOBIAN sum, twice;
  // With equal inputs the general addition formula degenerates to Z = 0, which would read as
  // infinity, so the slot has to detect this case and double.
  fast()->meth->add(fast(), &sum, &p, &p);
  fast()->meth->dbl(fast(), &twice, &p);
  EXPECT_TRUE(same_affine(sum, twice));
  EC_JACOBIAN inf = p;
  inf.Z = EC_FELEM{};
  fast()->meth->add(fast(), &sum, &p, &inf);
  // Adding infinity must return the other operand word for word, hence no affine comparison here.
  EXPECT_EQ(to_point(sum), to_point(p));
}

// A curve point whose affine x lies in [n, p): x = n + i for the first i
// with x^3 - 3x + b a square; y from the (p + 1) / 4 power.
EC_JACOBIAN point_with_x_above_order(Words* x_plain) {
  const EC_GROUP* group = generic_p384();
  // p is 3 mod 4, so y = rhs^((p + 1) / 4) squares to rhs times rhs^((p - 1) / 2), which is rhs
  // when rhs is a square and -rhs otherwise. The comparison of y2 with rhs tells the two apart.
  static constexpr Words kSqrtExponent = {0x0000000040000000, 0xbfffffffc0000000, 0xffffffffffffffff,
                                          0xffffffffffffffff, 0xffffffffffffffff, 0x3fffffffffffffff};
  for (std::uint64_t i = 0;; ++i) {
    *x_plain = order_plus(i);
    EC_FELEM x{}, rhs, t, y, y2;
    std::memcpy(x.words, x_plain->data(), 48);
    // The generic field routines work on Montgomery form, so the plain integer has to be converted
    // before the first multiplication.
    qiz::lc::bn::bn_to_montgomery_small(x.words, x.words, 6, &group->field);
    // Evaluates the curve equation as (x^2 + a) x + b, with a and b taken from the group in
    // Montgomery form.
    ec::ec_GFp_mont_felem_sqr(group, &t, &x);
    ec::ec_felem_add(group, &t, &t, &group->a);
    ec::ec_GFp_mont_felem_mul(group, &rhs, &t, &x);
    ec::ec_felem_add(group, &rhs, &rhs, &group->b);
    ec::ec_GFp_mont_felem_exp(group, &y, &rhs, kSqrtExponent.data(), 6);
    ec::ec_GFp_mont_felem_sqr(group, &y2, &y);
    if (ec::ec_felem_equal(group, &y2, &rhs)) {
      std::mt19937_64 rng(i);
      // A random Z makes the comparison under test account for Z instead of reading X directly.
      return rescaled(EC_JACOBIAN{x, y, *ec::ec_felem_one(group)}, rng);
    }
  }
}

TEST_F(QizLcP384, XCoordinateComparison) {
  Words x;
  const EC_JACOBIAN p = point_with_x_above_order(&x);
  ASSERT_TRUE(ec::ec_GFp_simple_is_on_curve(generic_p384(), &p));
  // x is n + i with a small i, so subtracting the low words modulo 2^64 gives i and the other
  // words stay zero. The assertion below confirms that nothing was lost.
  const Words r = {x[0] - p384::kOrder[0]};  // x - n, small: r + n < p
  ASSERT_EQ(x, order_plus(r[0]));
  // For a point with x below n, r = x + 2^384 - n makes r + n carry.
  std::mt19937_64 rng(23);
  const EC_JACOBIAN q = random_point(rng);
  EC_SCALAR q_x{};
  {
    EC_FELEM xm;
    ASSERT_TRUE(ec::ec_GFp_mont_point_get_affine_coordinates(generic_p384(), &q, &xm, nullptr));
    // Taken out of Montgomery form, x is the plain integer that serves as the scalar. It is below
    // n here, so r = x is the matching value.
    qiz::lc::bn::bn_from_montgomery_small(q_x.words, 6, xm.words, 6, &generic_p384()->field);
  }
  EC_SCALAR q_carry = q_x;
  // This is the two's complement ~n + 1. The top three words of n are all ones, so their
  // complements are zero, and the low word of n is not zero, so the added 1 does not carry.
  const Words two_384_minus_n = {~p384::kOrder[0] + 1, ~p384::kOrder[1], ~p384::kOrder[2], 0, 0, 0};
  // The sum has to fit in 384 bits to be a usable r. Then r + n = x + 2^384, whose low six words
  // equal x: a comparison that dropped the carry would wrongly answer 1.
  ASSERT_EQ(qiz::lc::bn::bn_add_words(q_carry.words, q_carry.words, two_384_minus_n.data(), 6), 0u);
  struct Case {
    const EC_JACOBIAN* point;
    EC_SCALAR r;
    int want;
  };
  // In order: x - n matches through the second candidate r + n; one more than that does not; n - 1
  // does not; a plain x matches; the carrying r does not.
  for (const Case& c : {Case{&p, scalar_of(r), 1}, Case{&p, scalar_of(Words{r[0] + 1}), 0},
                        Case{&p, scalar_of(order_minus_words(1)), 0}, Case{&q, q_x, 1}, Case{&q, q_carry, 0}}) {
    EXPECT_EQ(fast()->meth->cmp_x_coordinate(fast(), c.point, &c.r), c.want);
    // The generic method runs the same cases, which checks the expected values as well as the
    // slot.
    EXPECT_EQ(ec::ec_GFp_mont_cmp_x_coordinate(generic_p384(), c.point, &c.r), c.want);
  }
  EC_JACOBIAN inf = p;
  inf.Z = EC_FELEM{};
  const EC_SCALAR rs = scalar_of(r);
  // Infinity has no x coordinate, so the answer is 0 even though r fits the X and Y left in place.
  EXPECT_EQ(fast()->meth->cmp_x_coordinate(fast(), &inf, &rs), 0);
}

// Every slot compared with the generic method on random inputs, under each
// capability round.
enum class Slot {
  kAffine,
  kBatchAffine,
  kAdd,
  kDbl,
  kMul,
  kMulBase,
  kMulBatch,
  kMulPublic,
  kMulPublicBatch,
  kPrecomp,
  kCmpX,
  kFieldBytes
};

// Slots in two groups, one process each under emulation.
struct SlotGroup {
  const char* name;
  std::vector<Slot> slots;
};

// Makes gtest print the group's name in place of the raw bytes of the struct.
void PrintTo(const SlotGroup& c, std::ostream* os) { *os << c.name; }

// Against the generic method in the unmasked round only: the twins test
// shows every capability word gives the same words.
class QizLcP384Differential : public kelvo::crypto::testing::NamedTwins,
                              public testing::WithParamInterface<SlotGroup> {};

// Random points by a walk: each step adds a point and rescales Z.
EC_JACOBIAN walk(const EC_JACOBIAN& p, const EC_JACOBIAN& step, std::mt19937_64& rng) {
  EC_JACOBIAN out;
  ec::ec_GFp_mont_add(generic_p384(), &out, &p, &step);
  return rescaled(out, rng);
}

constexpr int kRandomInputs = 12;

TEST_P(QizLcP384Differential, AgreesWithTheGenericMethod) {
  const EC_GROUP* generic = generic_p384();
  for (const Slot slot : GetParam().slots) {
    SCOPED_TRACE(static_cast<int>(slot));
    // Seeding by slot keeps a slot's inputs the same whichever group it runs in and whatever ran
    // before it.
    std::mt19937_64 rng(30 + static_cast<int>(slot));
    // Walks from G and 2G by G: cheap starts, random Z from the first step.
    const EC_JACOBIAN& step = generic->generator.raw;
    EC_JACOBIAN p = step, q;
    ec::ec_GFp_mont_dbl(generic, &q, &step);
    for (int i = 0; i < kRandomInputs; ++i) {
      // p runs through 2G, 3G, 4G and q, which adds the new p each time, through 4G, 7G, 11G. The
      // two therefore stay different points, and kAdd exercises the general addition.
      p = walk(p, step, rng);
      q = walk(q, p, rng);
      const EC_SCALAR k = random_scalar(generic, rng), k2 = random_scalar(generic, rng);
      EC_JACOBIAN got, want;
      switch (slot) {
        case Slot::kAffine: {
          EC_FELEM x, y, wx, wy;
          ASSERT_TRUE(fast()->meth->point_get_affine_coordinates(fast(), &p, &x, &y));
          ASSERT_TRUE(generic->meth->point_get_affine_coordinates(generic, &p, &wx, &wy));
          ASSERT_TRUE(ec::ec_felem_equal(generic, &x, &wx) && ec::ec_felem_equal(generic, &y, &wy)) << i;
          // The result was checked here and got and want were never set, so the affine comparison
          // after the switch must be skipped. The other cases with their own assertions do the
          // same.
          continue;
        }
        case Slot::kBatchAffine: {
          // Both arrays start as zeros because the whole structs are compared, including words
          // above the sixth. Affine coordinates are unique, so equal points must have equal words.
          EC_AFFINE a[2] = {}, b[2] = {};
          const EC_JACOBIAN in[2] = {p, q};
          ASSERT_TRUE(fast()->meth->jacobian_to_affine_batch(fast(), a, in, 2));
          ASSERT_TRUE(generic->meth->jacobian_to_affine_batch(generic, b, in, 2));
          ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << i;
          continue;
        }
        case Slot::kAdd:
          fast()->meth->add(fast(), &got, &p, &q);
          generic->meth->add(generic, &want, &p, &q);
          break;
        case Slot::kDbl:
          fast()->meth->dbl(fast(), &got, &p);
          generic->meth->dbl(generic, &want, &p);
          break;
        case Slot::kMul:
          fast()->meth->mul(fast(), &got, &p, &k);
          generic->meth->mul(generic, &want, &p, &k);
          break;
        case Slot::kMulBase:
          fast()->meth->mul_base(fast(), &got, &k);
          generic->meth->mul_base(generic, &want, &k);
          break;
        case Slot::kMulBatch:
          // The last two arguments are an absent third point and scalar, leaving k p + k2 q.
          fast()->meth->mul_batch(fast(), &got, &p, &k, &q, &k2, nullptr, nullptr);
          generic->meth->mul_batch(generic, &want, &p, &k, &q, &k2, nullptr, nullptr);
          break;
        case Slot::kMulPublic:
          // The first scalar goes with the generator: the result is k G + k2 p.
          fast()->meth->mul_public(fast(), &got, &k, &p, &k2);
          ASSERT_TRUE(ec::ec_point_mul_scalar_public(generic, &want, &k, &p, &k2));
          break;
        case Slot::kMulPublicBatch:
          ASSERT_TRUE(fast()->meth->mul_public_batch(fast(), &got, &k, &p, &k2, 1));
          ASSERT_TRUE(generic->meth->mul_public_batch(generic, &want, &k, &p, &k2, 1));
          break;
        case Slot::kPrecomp: {
          EC_PRECOMP a, b;
          ASSERT_TRUE(fast()->meth->init_precomp(fast(), &a, &p));
          ASSERT_TRUE(generic->meth->init_precomp(generic, &b, &p));
          // Each table is used only with the method that built it. The same table fills both
          // terms, so the result is (k + k2) p.
          fast()->meth->mul_precomp(fast(), &got, &a, &k, &a, &k2, nullptr, nullptr);
          generic->meth->mul_precomp(generic, &want, &b, &k, &b, &k2, nullptr, nullptr);
          break;
        }
        case Slot::kCmpX: {
          EC_SCALAR x_mod_n;
          ASSERT_TRUE(ec::ec_get_x_coordinate_as_scalar(generic, &x_mod_n, &p));
          // The true x mod n must give 1. A random k hardly ever matches, so the line after it
          // covers the negative answer, with the generic method as judge.
          ASSERT_EQ(fast()->meth->cmp_x_coordinate(fast(), &p, &x_mod_n), 1) << i;
          ASSERT_EQ(fast()->meth->cmp_x_coordinate(fast(), &p, &k), generic->meth->cmp_x_coordinate(generic, &p, &k))
              << i;
          continue;
        }
        case Slot::kFieldBytes: {
          std::uint8_t a[66], b[66];
          std::size_t a_len, b_len;
          fast()->meth->felem_to_bytes(fast(), a, &a_len, &p.X);
          generic->meth->felem_to_bytes(generic, b, &b_len, &p.X);
          ASSERT_EQ(a_len, b_len);
          ASSERT_EQ(std::memcmp(a, b, a_len), 0) << i;
          EC_FELEM x{}, wx{};
          ASSERT_TRUE(fast()->meth->felem_from_bytes(fast(), &x, a, a_len));
          ASSERT_TRUE(generic->meth->felem_from_bytes(generic, &wx, b, b_len));
          ASSERT_EQ(std::memcmp(&x, &wx, sizeof x), 0) << i;
          continue;
        }
      }
      ASSERT_TRUE(same_affine(got, want)) << i;
    }
  }
}

// The two lists together hold each enumerator of Slot once. A new slot has to be added to one of
// them as well as to the switch, or it is never run.
INSTANTIATE_TEST_SUITE_P(, QizLcP384Differential,
                         testing::Values(SlotGroup{"PointsAndFieldBytes",
                                                   {Slot::kAffine, Slot::kBatchAffine, Slot::kAdd, Slot::kDbl,
                                                    Slot::kCmpX, Slot::kFieldBytes}},
                                         SlotGroup{"Multiplications",
                                                   {Slot::kMul, Slot::kMulBase, Slot::kMulBatch, Slot::kMulPublic,
                                                    Slot::kMulPublicBatch, Slot::kPrecomp}}),
                         [](const testing::TestParamInfo<SlotGroup>& info) { return std::string(info.param.name); });

TEST_F(QizLcP384, EveryBaseTableEntry) {
  const EC_GROUP* generic = generic_p384();
  // 30720 bytes are 20 subtables of 16 entries, each entry two coordinates of six 8-byte words.
  EXPECT_EQ(sizeof p384::p384_scalar_mul_base_table, 30720u);
  EC_JACOBIAN base = generic->generator.raw;
  for (int m = 0; m < p384::kBaseSubTables; ++m) {
    EC_JACOBIAN multiples[16], twice;
    ec::ec_GFp_mont_dbl(generic, &twice, &base);
    multiples[0] = base;
    for (int k = 1; k < 16; ++k) {
      // Entry k becomes (2k + 1) times base: the subtable holds the odd multiples 1, 3, up to 31.
      ec::ec_GFp_mont_add(generic, &multiples[k], &multiples[k - 1], &twice);
    }
    EC_AFFINE affine[16];
    ASSERT_TRUE(ec::ec_jacobian_to_affine_batch(generic, affine, multiples, 16));
    for (int k = 0; k < 16; ++k) {
      // Subtables lie one after another at 12 words per entry, X before Y, both in Montgomery
      // form. For m = 1 and k = 2 the entry starts at word 216 and holds 5 * 2^20 G.
      const std::uint64_t* entry = p384::p384_scalar_mul_base_table + (16 * m + k) * 12;
      ASSERT_EQ(std::memcmp(entry, affine[k].X.words, 48), 0) << m << " " << k;
      ASSERT_EQ(std::memcmp(entry + 6, affine[k].Y.words, 48), 0) << m << " " << k;
    }
    // Twenty doublings move base from 2^(20 m) G to 2^(20 (m + 1)) G for the next subtable.
    for (int d = 0; d < 20; ++d) {
      ec::ec_GFp_mont_dbl(generic, &base, &base);
    }
  }
}

}  // namespace
}  // namespace qiz_lc_p384_testing
