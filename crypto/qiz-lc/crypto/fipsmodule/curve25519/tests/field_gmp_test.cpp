// The field operations against GMP over loose inputs up to 2^256 - 1: the
// edge values (0, 1, p - 1, p, p + 1, 2p, around 2^255 and 2^256), random
// values and values just below 2^256, each operation with the input bounds
// it accepts, each result checked modulo p and against the operation's
// output bound (exactly reduced where it promises that).
#include <gmp.h>

#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/fe25519.hpp"

namespace {

using qiz::lc::curve25519::fe25519;
using qiz::lc::curve25519::PortableField;

// Owns one GMP integer from construction to destruction. Copying duplicates the number; assignment
// is deleted because a memberwise one would leave two objects clearing the same storage.
class Mpz {
 public:
  Mpz() { mpz_init(value_); }
  // Reads the four words least significant first, each in native byte order with no unused bits.
  // The delegated constructor has to initialise value_ before the import writes to it.
  explicit Mpz(const fe25519& a) : Mpz() { mpz_import(value_, 4, -1, sizeof a.v[0], 0, 0, a.v); }
  // 2^exponent + offset.
  static Mpz power_of_two(unsigned exponent, long offset) {
    Mpz out;
    // value_ starts at 0, so setting one bit gives the power itself. The offset is split by sign
    // below because GMP's _ui functions take unsigned operands: exponent 0 with offset -1 gives 1
    // - 1 = 0.
    mpz_setbit(out.value_, exponent);
    if (offset >= 0) {
      mpz_add_ui(out.value_, out.value_, static_cast<unsigned long>(offset));
    } else {
      mpz_sub_ui(out.value_, out.value_, static_cast<unsigned long>(-offset));
    }
    return out;
  }
  ~Mpz() { mpz_clear(value_); }
  Mpz(const Mpz& other) : Mpz() { mpz_set(value_, other.value_); }
  Mpz& operator=(const Mpz&) = delete;

  fe25519 words() const {
    // mpz_export writes only as many words as the number needs, and none for 0, so the upper words
    // must already be zero.
    fe25519 out = {};
    // A number of more than 256 bits would need a fifth word, which out.v has no room for.
    EXPECT_LE(mpz_sizeinbase(value_, 2), 256u);
    mpz_export(out.v, nullptr, -1, sizeof out.v[0], 0, 0, value_);
    return out;
  }
  mpz_ptr get() { return value_; }
  mpz_srcptr get() const { return value_; }

 private:
  mpz_t value_;
};

const Mpz kP = Mpz::power_of_two(255, -19);
// 2^255 + 2^134, an exclusive bound with two uses: the limit on the second operand of add and sub,
// and the limit on what mul and sqr may return.
const Mpz kMulBound = [] {
  Mpz bound = Mpz::power_of_two(255, 0);
  mpz_setbit(bound.get(), 134);
  return bound;
}();
// 2^255 + 2^23, exclusive. For four-word a and b, a * 121666 + b is below 121667 * 2^256 = 243334
// * 2^255. Folding the part above bit 255 back once with weight 19 adds less than 243334 * 19 =
// 4623346, which is under 2^23 = 8388608.
const Mpz kSmallBound = Mpz::power_of_two(255, 1 << 23);

// Returns 92 operands: 12 fixed edge values and 40 rounds of two generated ones. An operation that
// takes any pair therefore runs on 92 * 92 = 8464 pairs.
std::vector<fe25519> operands() {
  std::vector<fe25519> out;
  for (long offset : {0L, 1L}) {
    out.push_back(Mpz::power_of_two(0, offset - 1).words());  // 0 and 1
  }
  for (long offset : {-20L, -19L, -18L}) {
    out.push_back(Mpz::power_of_two(255, offset).words());  // p - 1, p, p + 1
  }
  for (long offset : {-38L, -37L, -1L}) {
    out.push_back(Mpz::power_of_two(256, offset).words());  // 2p, 2p + 1, 2^256 - 1
  }
  out.push_back(Mpz::power_of_two(255, -1).words());
  out.push_back(Mpz::power_of_two(255, 0).words());
  out.push_back(kMulBound.words());  // 2^255 + 2^134, a unit above the bound
  Mpz below_bound(kMulBound);
  // The largest value that add and sub accept as their second operand.
  mpz_sub_ui(below_bound.get(), below_bound.get(), 1);
  out.push_back(below_bound.words());
  // The fixed seed gives the same operands on every run, so the indices in a failure trace can be
  // looked up again.
  std::mt19937_64 rng(25519);
  for (int i = 0; i < 40; ++i) {
    out.push_back({{rng(), rng(), rng(), rng()}});
    // The upper three words are all ones and the lowest is at least 2^64 - 65536, so the value
    // lies within 2^16 of 2^256, where carries run through every word.
    out.push_back({{~(rng() & 0xffff), ~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}}});
  }
  return out;
}

using Reference = std::function<void(mpz_ptr r, mpz_srcptr a, mpz_srcptr b)>;

// Says which operand pairs the test may pass to an operation; with kOne the second operand is
// ignored.
enum class Inputs {
  kAnyPair,
  kSecondBounded,  // b must lie below 2^255 + 2^134
  kOne,
};

// Pairs an operation with its GMP counterpart. The reference may return an unreduced or negative
// number, because the test reduces it modulo p afterwards.
struct Operation {
  const char* name;
  std::function<fe25519(const fe25519&, const fe25519&)> ours;
  Reference reference;
  Inputs inputs;
  // The bound is exclusive: a result equal to it fails.
  const Mpz* output_bound;  // null: any four-word value
  // When true, the result itself must be the residue in [0, p), not just congruent to it.
  bool fully_reduced;
};

// Fermat inversion, a^(p - 2) mod p. Unlike mpz_invert it also has a result for multiples of p,
// namely 0, so the operands 0, p and 2p need no special case.
void mod_p_inverse(mpz_ptr r, mpz_srcptr a) {
  Mpz exponent(kP);
  mpz_sub_ui(exponent.get(), exponent.get(), 2);
  mpz_powm(r, a, exponent.get(), kP.get());
}

const Operation kOperations[] = {
    {"add", qiz::lc::curve25519::fe25519_add, mpz_add, Inputs::kSecondBounded, nullptr, false},
    {"sub", qiz::lc::curve25519::fe25519_sub, mpz_sub, Inputs::kSecondBounded, nullptr, false},
    {"mul", PortableField::mul, mpz_mul, Inputs::kAnyPair, &kMulBound, false},
    {"sqr", [](const fe25519& a, const fe25519&) { return PortableField::sqr(a); },
     [](mpz_ptr r, mpz_srcptr a, mpz_srcptr) { mpz_mul(r, a, a); }, Inputs::kOne, &kMulBound, false},
    {"mul_small_add 121666",
     [](const fe25519& a, const fe25519& b) { return qiz::lc::curve25519::fe25519_mul_small_add(a, 121666, b); },
     [](mpz_ptr r, mpz_srcptr a, mpz_srcptr b) {
       mpz_mul_ui(r, a, 121666);
       mpz_add(r, r, b);
     },
     Inputs::kAnyPair, &kSmallBound, false},
    {"canonical", [](const fe25519& a, const fe25519&) { return qiz::lc::curve25519::fe25519_canonical(a); },
     [](mpz_ptr r, mpz_srcptr a, mpz_srcptr) { mpz_set(r, a); }, Inputs::kOne, &kP, true},
    {"inv", [](const fe25519& a, const fe25519&) { return qiz::lc::curve25519::fe25519_inv(a); },
     [](mpz_ptr r, mpz_srcptr a, mpz_srcptr) { mod_p_inverse(r, a); }, Inputs::kOne, &kP, true},
};

TEST(QizLcCurve25519FieldGmp, EveryOperationAgreesWithinItsBound) {
  const std::vector<fe25519> values = operands();
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.name);
    for (std::size_t i = 0; i < values.size(); ++i) {
      // One-operand functions run once per value, with j = 0, as further second operands would
      // only repeat the same call.
      for (std::size_t j = 0; j < (op.inputs == Inputs::kOne ? 1 : values.size()); ++j) {
        const Mpz a(values[i]), b(values[j]);
        // Only the second operand is restricted; the same value still serves as the first operand
        // of add and sub.
        if (op.inputs == Inputs::kSecondBounded && mpz_cmp(b.get(), kMulBound.get()) >= 0) {
          continue;
        }
        SCOPED_TRACE(testing::Message() << "operands " << i << ", " << j);
        const Mpz ours(op.ours(values[i], values[j]));
        Mpz expected;
        op.reference(expected.get(), a.get(), b.get());
        // mpz_mod returns a non-negative residue even for a negative difference: 0 - 1 becomes p -
        // 1.
        mpz_mod(expected.get(), expected.get(), kP.get());
        if (op.fully_reduced) {
          // Compared without reduction, so returning p where 0 is due fails here.
          EXPECT_EQ(mpz_cmp(ours.get(), expected.get()), 0);
        } else {
          // Reduces a copy, because the bound check below needs the result as it was returned.
          Mpz ours_mod_p(ours);
          mpz_mod(ours_mod_p.get(), ours_mod_p.get(), kP.get());
          EXPECT_EQ(mpz_cmp(ours_mod_p.get(), expected.get()), 0);
        }
        if (op.output_bound != nullptr) {
          EXPECT_LT(mpz_cmp(ours.get(), op.output_bound->get()), 0);
        }
      }
    }
  }
}

// The bound of a product holds for operands just below 2^256 and the product
// multiplies correctly again.
TEST(QizLcCurve25519FieldGmp, ProductsOfTopOperandsMultiplyAgain) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    // Only the low byte varies, so the operand lies between 2^256 - 256 and 2^256 - 1.
    const fe25519 a = {{~(rng() & 0xff), ~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}}};
    const fe25519 b = {{~(rng() & 0xff), ~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}}};
    const fe25519 ab = PortableField::mul(a, b);
    // The temporary Mpz lives until the end of the full expression, so its pointer is valid for
    // this comparison but must not be kept.
    EXPECT_LT(mpz_cmp(Mpz(ab).get(), kMulBound.get()), 0);
    // ab * ab^2 is the cube of ab. The loosely reduced product goes into both sqr and mul without
    // a canonical step between.
    const fe25519 again = PortableField::mul(ab, PortableField::sqr(ab));
    Mpz expected;
    mpz_mul(expected.get(), Mpz(a).get(), Mpz(b).get());
    // The reference cubes the exact 512-bit product and reduces only here.
    mpz_powm_ui(expected.get(), expected.get(), 3, kP.get());
    Mpz ours(again);
    mpz_mod(ours.get(), ours.get(), kP.get());
    EXPECT_EQ(mpz_cmp(ours.get(), expected.get()), 0);
  }
}

}  // namespace
