// The field routines, the scalar reduction and the inversion against GMP:
// every routine over edge and random operands, in place as well, and the
// named edges of each.
#include <gmp.h>

#include <array>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/p521/internal.hpp"

namespace {

namespace p521 = qiz::lc::p521;
using Words = std::array<std::uint64_t, 9>;

// Owns one GMP integer from mpz_init to mpz_clear. Copying is deleted because a memberwise copy
// would share the limb storage and both destructors would free it.
class Mpz {
 public:
  Mpz() { mpz_init(value_); }
  // Delegating to the default constructor initialises value_ before mpz_import writes to it. The
  // arguments read nine 8-byte words, least significant first, in native byte order with no unused
  // bits, so {5, 0, ..., 0x200} becomes 2^521 + 5.
  explicit Mpz(const Words& w) : Mpz() { mpz_import(value_, 9, -1, 8, 0, 0, w.data()); }
  ~Mpz() { mpz_clear(value_); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  mpz_ptr get() { return value_; }
  mpz_srcptr get() const { return value_; }

 private:
  mpz_t value_;
};

// mpz_export writes just the words the value needs, and none for zero, so the zero-filled w
// supplies the upper words. The value must be non-negative and below 2^576, since the export drops
// the sign and does not know the size of w.
Words to_words(const Mpz& x) {
  Words w{};
  mpz_export(w.data(), nullptr, -1, 8, 0, 0, x.get());
  return w;
}

const Words kP = {p521::kP[0], p521::kP[1], p521::kP[2], p521::kP[3], p521::kP[4],
                  p521::kP[5], p521::kP[6], p521::kP[7], p521::kP[8]};
const Words kN = {p521::kOrder[0], p521::kOrder[1], p521::kOrder[2], p521::kOrder[3], p521::kOrder[4],
                  p521::kOrder[5], p521::kOrder[6], p521::kOrder[7], p521::kOrder[8]};
const Words kAllOnes = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};

Words small(std::uint64_t v) { return {v}; }

// Needs v <= m: a negative difference would lose its sign in to_words.
Words minus(const Words& m, std::uint64_t v) {
  Mpz x(m);
  mpz_sub_ui(x.get(), x.get(), v);
  return to_words(x);
}

// mpz_mod gives a result from 0 to m - 1 even for negative x, so references may pass a raw
// difference: 1 - 2 = -1 comes back as p - 1.
Words mod(const Mpz& x, const Words& m) {
  Mpz r;
  mpz_mod(r.get(), x.get(), Mpz(m).get());
  return to_words(r);
}

// Operands below p: the edges, then random values.
std::vector<Words> operands(int random_count, std::uint64_t seed) {
  // After 0, 1, 2, p - 1 and p - 2 come 2^520, the top bit of a field element alone, and 2^512 -
  // 1, which fills words 0 to 7 and leaves word 8 zero.
  std::vector<Words> out = {Words{},
                            small(1),
                            small(2),
                            minus(kP, 1),
                            minus(kP, 2),
                            Words{0, 0, 0, 0, 0, 0, 0, 0, 0x100},
                            Words{~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull}};
  // The generator is seeded by the caller, so a failing operand comes up again on the next run.
  std::mt19937_64 rng(seed);
  for (int i = 0; i < random_count; ++i) {
    Words w;
    for (auto& word : w) {
      word = rng();
    }
    // Nine random words make up to 576 bits, far above p, so they are reduced before use.
    out.push_back(mod(Mpz(w), kP));
  }
  return out;
}

using Binary = std::function<void(std::uint64_t*, const std::uint64_t*, const std::uint64_t*)>;

// One row of the comparison. The reference works over the integers and the test reduces its
// result; routines with a single operand take the same three-pointer shape by ignoring the last
// pointer.
struct RoutineCase {
  const char* name;
  Binary routine;
  std::function<void(mpz_ptr, mpz_srcptr, mpz_srcptr)> reference;  // before reduction mod p
};

// googletest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the parameter.
void PrintTo(const RoutineCase& c, std::ostream* os) { *os << c.name; }

class QizLcP521Field : public testing::TestWithParam<RoutineCase> {};

// Seven edges and twelve random values give 19 operands and 361 ordered pairs, equal pairs
// included.
TEST_P(QizLcP521Field, AgreesWithGmpInPlaceAndApart) {
  const RoutineCase& c = GetParam();
  const std::vector<Words> xs = operands(12, 1);
  for (const Words& a : xs) {
    for (const Words& b : xs) {
      Words got;
      c.routine(got.data(), a.data(), b.data());
      Mpz r;
      c.reference(r.get(), Mpz(a).get(), Mpz(b).get());
      ASSERT_EQ(got, mod(r, kP)) << c.name;
      // The output now overlaps the first operand, then the second. A routine that stored a result
      // word before its last read of that input word would differ from got here. The copies keep a
      // and b intact for later pairs.
      Words first = a, second = b;
      c.routine(first.data(), first.data(), b.data());
      c.routine(second.data(), a.data(), second.data());
      ASSERT_EQ(first, got);
      ASSERT_EQ(second, got);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    , QizLcP521Field,
    testing::Values(
        RoutineCase{"add", p521::p521_felem_add, [](mpz_ptr r, mpz_srcptr a, mpz_srcptr b) { mpz_add(r, a, b); }},
        RoutineCase{"sub", p521::p521_felem_sub, [](mpz_ptr r, mpz_srcptr a, mpz_srcptr b) { mpz_sub(r, a, b); }},
        RoutineCase{"neg", [](auto* r, auto* a, auto*) { p521::p521_felem_neg(r, a); },
                    [](mpz_ptr r, mpz_srcptr a, mpz_srcptr) { mpz_neg(r, a); }},
        RoutineCase{"mul", p521::p521_felem_mul_alt, [](mpz_ptr r, mpz_srcptr a, mpz_srcptr b) { mpz_mul(r, a, b); }},
        RoutineCase{"sqr", [](auto* r, auto* a, auto*) { p521::p521_felem_sqr_alt(r, a); },
                    [](mpz_ptr r, mpz_srcptr a, mpz_srcptr) { mpz_mul(r, a, a); }}),
    [](const testing::TestParamInfo<RoutineCase>& info) { return std::string(info.param.name); });

TEST(QizLcP521FieldEdges, NamedCases) {
  Words out;
  // The integer sum is exactly p, so this demands the reduced form 0 and not p.
  p521::p521_felem_add(out.data(), minus(kP, 1).data(), small(1).data());
  EXPECT_EQ(out, Words{});
  // Zero has two forms within 521 bits, 0 and p, and negation must map both to 0.
  for (const Words& zero : {Words{}, kP}) {
    p521::p521_felem_neg(out.data(), zero.data());
    EXPECT_EQ(out, Words{});
  }
  EXPECT_EQ(p521::p521_felem_nz(Words{}.data()), 0u);
  // The one set bit lies in word 8, so a test that skipped the top word would fail.
  EXPECT_NE(p521::p521_felem_nz(Words{0, 0, 0, 0, 0, 0, 0, 0, 1}.data()), 0u);

  // p y and p^2 give 0, (p - 1)^2 gives 1.
  struct Product {
    Words a, b;
  };
  // The last operand is the random one, behind the seven edges.
  const Words y = operands(1, 2).back();
  for (const Product& c : {Product{kP, y}, Product{kP, kP}, Product{minus(kP, 1), minus(kP, 1)}, Product{y, y}}) {
    Mpz r;
    mpz_mul(r.get(), Mpz(c.a).get(), Mpz(c.b).get());
    const Words want = mod(r, kP);
    p521::p521_felem_mul_alt(out.data(), c.a.data(), c.b.data());
    EXPECT_EQ(out, want);
    p521::p521_felem_mul_any(out.data(), c.a.data(), c.b.data());
    EXPECT_EQ(out, want);
    // Squaring has one input, so it joins for the three pairs with equal factors.
    if (c.a == c.b) {
      p521::p521_felem_sqr_alt(out.data(), c.a.data());
      EXPECT_EQ(out, want);
      p521::p521_felem_sqr_any(out.data(), c.a.data());
      EXPECT_EQ(out, want);
    }
  }

  // Any nine words reduce modulo p and modulo n, in place.
  for (const Words& x : {kP, kAllOnes, kN, minus(kN, 1), minus(kP, 1), Words{5, 0, 0, 0, 0, 0, 0, 0, 0x200}}) {
    // 2^521 is 1 modulo p, so the last input reduces to 6 there. The order n is below p, so it
    // stays unchanged modulo p and becomes 0 modulo n.
    Words r = x;
    p521::p521_felem_reduce(r.data(), r.data());
    EXPECT_EQ(r, mod(Mpz(x), kP));
    r = x;
    p521::p521_scalar_reduce(r.data(), r.data());
    EXPECT_EQ(r, mod(Mpz(x), kN));
  }
}

TEST(QizLcP521FieldEdges, BytesRoundTrip) {
  std::mt19937_64 rng(5);
  std::array<std::uint8_t, 66> bytes, back;
  for (auto& b : bytes) {
    b = static_cast<std::uint8_t>(rng());
  }
  Words w;
  p521::p521_felem_from_le_bytes(w.data(), bytes.data());
  // Neither reduced nor masked: limb 8 is the last two bytes.
  EXPECT_EQ(w[8], bytes[64] + 256u * bytes[65]);
  EXPECT_EQ(w[0] & 0xff, bytes[0]);
  p521::p521_felem_to_le_bytes(back.data(), w.data());
  EXPECT_EQ(back, bytes);
  // In place, through one buffer.
  alignas(8) std::uint8_t shared[72] = {};
  std::copy(bytes.begin(), bytes.end(), shared);
  auto* words = reinterpret_cast<std::uint64_t*>(shared);
  // The 66 input bytes and the 72 bytes of output words start at the same address, so the load
  // must not overwrite bytes it has yet to read.
  p521::p521_felem_from_le_bytes(words, shared);
  EXPECT_EQ(
      Words(std::to_array({words[0], words[1], words[2], words[3], words[4], words[5], words[6], words[7], words[8]})),
      w);
  p521::p521_felem_to_le_bytes(shared, words);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), shared));
}

TEST(QizLcP521FieldEdges, ConstantTimeInverse) {
  Words out;
  const Words two_520 = {0, 0, 0, 0, 0, 0, 0, 0, 0x100};
  struct Case {
    Words x, want;
  };
  // p - 1 is -1 and its own inverse; 2 * 2^520 = 2^521 is 1 modulo p, so 2 and 2^520 are inverses.
  // Zero has no inverse and must give 0, also when it arrives as p.
  for (const Case& c : {Case{small(1), small(1)}, Case{minus(kP, 1), minus(kP, 1)}, Case{small(2), two_520},
                        Case{Words{}, Words{}}, Case{kP, Words{}}}) {
    p521::p521_felem_inv(out.data(), c.x.data());
    EXPECT_EQ(out, c.want);
  }
  // Enough random inputs to reach both signs of the final f and both sides
  // of the cofactors' fold in many batches.
  std::vector<Words> inputs = operands(200, 3);
  // 2^576 - 1 is far above p, so the inversion also meets an unreduced input.
  inputs.push_back(kAllOnes);
  for (const Words& x : inputs) {
    const Words residue = mod(Mpz(x), kP);
    // mpz_invert has no result for zero, which the named cases above already cover.
    if (residue == Words{}) {
      continue;
    }
    Words in_place = x;
    p521::p521_felem_inv(in_place.data(), in_place.data());
    Mpz want;
    mpz_invert(want.get(), Mpz(residue).get(), Mpz(kP).get());
    ASSERT_EQ(in_place, to_words(want));
    // A second check without GMP's inverse: the product with the residue must be exactly 1.
    p521::p521_felem_mul_alt(out.data(), residue.data(), in_place.data());
    ASSERT_EQ(out, small(1));
  }
}

}  // namespace
