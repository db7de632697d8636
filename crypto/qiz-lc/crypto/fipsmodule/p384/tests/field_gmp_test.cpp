// The field routines against GMP: every routine over edge and random
// operands, in place as well, and the named edges of each.
#include <gmp.h>

#include <array>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/p384/internal.hpp"

namespace {

namespace p384 = qiz::lc::p384;
using Words = std::array<std::uint64_t, 6>;

// GMP integers act as an independent reference for the P-384 field routines. Operands travel as
// six 64-bit words, least significant first: they are imported into Mpz, combined without
// reduction, then `scaled` multiplies by a power of 2^384, reduces mod p and hands words back for
// an exact comparison. The parameterized suite runs one routine per instance over all pairs from
// `operands`, with separate and with shared buffers. The remaining tests fix single results:
// inputs at or above p, the conversions into and out of Montgomery form, and the inverse.
class Mpz {
 public:
  Mpz() { mpz_init(value_); }
  // Delegating to Mpz() initializes value_ before the import writes to it. The arguments read six
  // words of 8 bytes, lowest word first, in native byte order with no unused bits.
  explicit Mpz(const Words& w) : Mpz() { mpz_import(value_, 6, -1, 8, 0, 0, w.data()); }
  ~Mpz() { mpz_clear(value_); }
  // mpz_t owns allocated limbs, so a member-wise copy would have both destructors clear the same
  // memory.
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  mpz_ptr get() { return value_; }
  mpz_srcptr get() const { return value_; }

 private:
  mpz_t value_;
};

Words to_words(const Mpz& x) {
  // mpz_export writes only the words the value needs, and none for zero, so the zero fill supplies
  // the high words. It also drops the sign and checks no bounds: x must lie in [0, 2^384).
  Words w{};
  mpz_export(w.data(), nullptr, -1, 8, 0, 0, x.get());
  return w;
}

const Words kP = {p384::kP[0], p384::kP[1], p384::kP[2], p384::kP[3], p384::kP[4], p384::kP[5]};
const Words kAllOnes = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};

// x 2^(384 e) mod p, e possibly negative.
Words scaled(const Mpz& x, int e) {
  const Mpz p(kP);
  Mpz r, out;
  // r starts at zero, so setting bit 384 makes it exactly 2^384.
  mpz_setbit(r.get(), 384);
  if (e < 0) {
    // p is an odd prime, so 2^384 has an inverse; with e made positive the same loop then serves
    // both directions.
    mpz_invert(r.get(), r.get(), p.get());
    e = -e;
  }
  // mpz_mod returns a value in [0, p) even for negative x, which lets the sub and neg references
  // pass raw differences: 0 - 1 arrives as -1 and leaves as p - 1. With e = 0 this is the whole
  // result.
  mpz_mod(out.get(), x.get(), p.get());
  for (int i = 0; i < e; ++i) {
    mpz_mul(out.get(), out.get(), r.get());
    mpz_mod(out.get(), out.get(), p.get());
  }
  return to_words(out);
}

Words small(std::uint64_t v) { return {v, 0, 0, 0, 0, 0}; }

// m must be at least v, because the export in to_words would lose a minus sign.
Words minus(const Words& m, std::uint64_t v) {
  Mpz x(m);
  mpz_sub_ui(x.get(), x.get(), v);
  return to_words(x);
}

// e = 1 gives 2^384 mod p, the Montgomery form of one; e = 2 gives 2^768 mod p, the form of 2^384
// itself.
Words scaled_one(int e) {
  Mpz one;
  mpz_set_ui(one.get(), 1);
  return scaled(one, e);
}

// Operands below p: the edges, then random values.
std::vector<Words> operands(int random_count, std::uint64_t seed) {
  std::vector<Words> out = {
      Words{}, small(1), minus(kP, 1), minus(kP, 2), scaled_one(1), scaled_one(2), Words{0, 0, 0, 0, 0, 1ull << 63}};
  // A fixed seed keeps the operands the same from run to run. The seven edges come first, so 12
  // random values make 19 operands and 361 pairs.
  std::mt19937_64 rng(seed);
  for (int i = 0; i < random_count; ++i) {
    Mpz x(Words{rng(), rng(), rng(), rng(), rng(), rng()});
    mpz_mod(x.get(), x.get(), Mpz(kP).get());
    out.push_back(to_words(x));
  }
  return out;
}

using Binary = std::function<void(std::uint64_t*, const std::uint64_t*, const std::uint64_t*)>;

// One three-operand shape for all routines, so a single test body can drive them; one-operand
// routines ignore b. The shift states which power of 2^384 the routine leaves in its result: a
// Montgomery product is a b 2^(-384), hence -1.
struct RoutineCase {
  const char* name;
  Binary routine;
  std::function<void(mpz_ptr, mpz_srcptr, mpz_srcptr)> reference;  // before reduction
  int montgomery_shift;                                            // the result times 2^(384 shift)
};

void PrintTo(const RoutineCase& c, std::ostream* os) { *os << c.name; }

void mul(mpz_ptr r, mpz_srcptr a, mpz_srcptr b) { mpz_mul(r, a, b); }
void sqr(mpz_ptr r, mpz_srcptr a, mpz_srcptr) { mpz_mul(r, a, a); }
void identity(mpz_ptr r, mpz_srcptr a, mpz_srcptr) { mpz_set(r, a); }

class QizLcP384Field : public testing::TestWithParam<RoutineCase> {};

TEST_P(QizLcP384Field, AgreesWithGmpInPlaceAndApart) {
  const RoutineCase& c = GetParam();
  const std::vector<Words> xs = operands(12, 1);
  for (const Words& a : xs) {
    for (const Words& b : xs) {
      Words got;
      c.routine(got.data(), a.data(), b.data());
      Mpz r;
      c.reference(r.get(), Mpz(a).get(), Mpz(b).get());
      ASSERT_EQ(got, scaled(r, c.montgomery_shift)) << c.name;
      // The output now overlaps the first operand, then the second. A routine that stored a result
      // word before its last read of that operand would differ from `got`. For one-operand
      // routines the second call just overwrites a copy of b.
      Words first = a, second = b;
      c.routine(first.data(), first.data(), b.data());
      c.routine(second.data(), a.data(), second.data());
      ASSERT_EQ(first, got);
      ASSERT_EQ(second, got);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    , QizLcP384Field,
    testing::Values(
        RoutineCase{"add", p384::p384_felem_add, [](mpz_ptr r, mpz_srcptr a, mpz_srcptr b) { mpz_add(r, a, b); }, 0},
        RoutineCase{"sub", p384::p384_felem_sub, [](mpz_ptr r, mpz_srcptr a, mpz_srcptr b) { mpz_sub(r, a, b); }, 0},
        RoutineCase{"neg", [](auto* r, auto* a, auto*) { p384::p384_felem_neg(r, a); },
                    [](mpz_ptr r, mpz_srcptr a, mpz_srcptr) { mpz_neg(r, a); }, 0},
        RoutineCase{"mont_mul", p384::p384_felem_mont_mul_any, mul, -1},
        RoutineCase{"mont_mul_alt", p384::p384_felem_mont_mul_alt, mul, -1},
        RoutineCase{"mont_sqr", [](auto* r, auto* a, auto*) { p384::p384_felem_mont_sqr_any(r, a); }, sqr, -1},
        RoutineCase{"mont_sqr_alt", [](auto* r, auto* a, auto*) { p384::p384_felem_mont_sqr_alt(r, a); }, sqr, -1},
        RoutineCase{"to_montgomery", [](auto* r, auto* a, auto*) { p384::p384_felem_to_montgomery(r, a); }, identity,
                    1},
        RoutineCase{"from_montgomery", [](auto* r, auto* a, auto*) { p384::p384_felem_from_montgomery(r, a); },
                    identity, -1}),
    [](const testing::TestParamInfo<RoutineCase>& info) { return std::string(info.param.name); });

TEST(QizLcP384FieldEdges, NamedCases) {
  Words out;
  // (p - 1) + 1 reaches p exactly and must come out as 0, not as p.
  p384::p384_felem_add(out.data(), minus(kP, 1).data(), small(1).data());
  EXPECT_EQ(out, Words{});
  p384::p384_felem_sub(out.data(), Words{}.data(), small(1).data());
  EXPECT_EQ(out, minus(kP, 1));
  // Zero has two six-word forms, 0 and p, and negating either must give 0 rather than p.
  for (const Words& zero : {Words{}, kP}) {
    p384::p384_felem_neg(out.data(), zero.data());
    EXPECT_EQ(out, Words{});
  }
  EXPECT_EQ(p384::p384_felem_nonzero(Words{}.data()), 0u);
  // The check looks at the words and not at the residue: p counts as nonzero although it is 0 mod
  // p, so callers need reduced values.
  EXPECT_EQ(p384::p384_felem_nonzero(kP.data()), 1u);
  EXPECT_EQ(p384::p384_felem_nonzero(Words{0, 0, 0, 0, 0, 1}.data()), 1u);
  EXPECT_EQ(scaled_one(1), (Words{p384::p384_felem_one[0], p384::p384_felem_one[1], p384::p384_felem_one[2],
                                  p384::p384_felem_one[3], p384::p384_felem_one[4], p384::p384_felem_one[5]}));

  // Operands at or above p whose product is still below p 2^384, and all
  // ones squared: both products fully reduced.
  const Words p_plus_5 = {kP[0] + 5, kP[1], kP[2], kP[3], kP[4], kP[5]};
  struct Product {
    Words a, b;
  };
  for (const Product& c : {Product{kP, minus(kP, 1)}, Product{p_plus_5, small(7)}, Product{kAllOnes, small(1)},
                           Product{kAllOnes, kAllOnes}}) {
    Mpz r;
    mpz_mul(r.get(), Mpz(c.a).get(), Mpz(c.b).get());
    const Words want = scaled(r, -1);
    Words alt;
    p384::p384_felem_mont_mul_alt(alt.data(), c.a.data(), c.b.data());
    EXPECT_EQ(alt, want);
    p384::p384_felem_mont_mul_any(out.data(), c.a.data(), c.b.data());
    EXPECT_EQ(out, want);
    // Only the all-ones pair has equal operands, so the squarings are checked on that row.
    if (c.a == c.b) {
      p384::p384_felem_mont_sqr_alt(alt.data(), c.a.data());
      EXPECT_EQ(alt, want);
      p384::p384_felem_mont_sqr_any(out.data(), c.a.data());
      EXPECT_EQ(out, want);
    }
  }

  // Conversions of p and all ones are fully reduced.
  for (const Words& a : {kP, kAllOnes}) {
    // All ones is 2^384 - 1, one subtraction of p away from its residue.
    p384::p384_felem_to_montgomery(out.data(), a.data());
    EXPECT_EQ(out, scaled(Mpz(a), 1));
    p384::p384_felem_from_montgomery(out.data(), a.data());
    EXPECT_EQ(out, scaled(Mpz(a), -1));
  }
  // Inverse to each other on reduced values.
  for (const Words& a : operands(10, 4)) {
    Words round_trip;
    p384::p384_felem_to_montgomery(round_trip.data(), a.data());
    p384::p384_felem_from_montgomery(round_trip.data(), round_trip.data());
    EXPECT_EQ(round_trip, a);
  }

  // The byte load, in place.
  std::array<std::uint8_t, 48> bytes;
  for (int i = 0; i < 48; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i + 1);
  }
  p384::p384_felem_from_le_bytes(out.data(), bytes.data());
  // Byte i holds i + 1 and the first byte is the least significant. Word 5 covers bytes 40 to 47,
  // values 0x29 to 0x30, with 0x30 on top.
  EXPECT_EQ(out[0], 0x0807060504030201u);
  EXPECT_EQ(out[5], 0x302f2e2d2c2b2a29u);
}

// The conversion into Montgomery form at its quotient estimates, and back:
// +-2^(-64 j) mod p leaves pass j as 1 or p - 1, on either side of the
// masked addition of p; from 2^384 - 2^320 up to p the top word is all ones
// (t + 1 overflows), and five low words of all ones leave no addition.
TEST(QizLcP384FieldEdges, ToMontgomeryAtItsQuotientEstimates) {
  std::vector<Words> inputs = {Words{0, 0, 0, 0, 0, ~0ull}, minus(kP, 1ull << 32),
                               Words{~0ull, ~0ull, ~0ull, ~0ull, ~0ull, 0},
                               Words{~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull - 1}};
  for (int j = 1; j <= 6; ++j) {
    Mpz power;
    mpz_setbit(power.get(), 64 * j);
    // For j = 6 the input is 2^(-384) mod p, which must convert to exactly 1, and its negation to
    // p - 1.
    mpz_invert(power.get(), power.get(), Mpz(kP).get());
    inputs.push_back(to_words(power));
    mpz_sub(power.get(), Mpz(kP).get(), power.get());
    inputs.push_back(to_words(power));
  }
  for (const Words& a : inputs) {
    Words out;
    p384::p384_felem_to_montgomery(out.data(), a.data());
    ASSERT_EQ(out, scaled(Mpz(a), 1));
    p384::p384_felem_from_montgomery(out.data(), out.data());
    // The round trip returns a itself only because the inputs are all below p.
    ASSERT_EQ(out, a);
  }
}

TEST(QizLcP384FieldEdges, ConstantTimeInverse) {
  const Words r_mod_p = scaled_one(1);
  Words out;
  for (const Words& zero : {Words{}, kP}) {
    p384::p384_felem_mont_inv(out.data(), zero.data());
    EXPECT_EQ(out, Words{});
  }
  p384::p384_felem_mont_inv(out.data(), r_mod_p.data());
  EXPECT_EQ(out, r_mod_p);
  // The word value 1 stands for 2^(-384); its inverse is 2^384, whose Montgomery form is 2^768 mod
  // p.
  p384::p384_felem_mont_inv(out.data(), small(1).data());
  EXPECT_EQ(out, scaled_one(2));
  // Inputs from p up are reduced once first; all ones is p + (2^384 - 1 - p).
  std::vector<Words> inputs = operands(60, 3);
  inputs.push_back(kAllOnes);
  for (const Words& a : inputs) {
    Mpz reduced(a);
    mpz_mod(reduced.get(), reduced.get(), Mpz(kP).get());
    // Zero has no inverse, so mpz_invert would give nothing to compare with; its result was fixed
    // above.
    if (mpz_sgn(reduced.get()) == 0) {
      continue;
    }
    Words in_place = a;
    p384::p384_felem_mont_inv(in_place.data(), in_place.data());
    Mpz want;
    mpz_invert(want.get(), reduced.get(), Mpz(kP).get());
    // The words w stand for w 2^(-384). The inverse of that is w^(-1) 2^384, and putting it in
    // Montgomery form adds another 2^384, hence the shift of 2.
    ASSERT_EQ(in_place, scaled(want, 2));
    // a times its inverse is R.
    p384::p384_felem_mont_mul_any(out.data(), a.data(), in_place.data());
    ASSERT_EQ(out, r_mod_p);
  }
}

}  // namespace
