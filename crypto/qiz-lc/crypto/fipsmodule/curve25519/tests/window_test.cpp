// The signed 4-bit recoding, the constant-time selection of a table entry
// and the neutral entry's effect on the accumulator.
#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/base_tables.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/tests/edwards_testing.hpp"

namespace qiz::lc::curve25519_testing {
namespace {

using curve25519::signed_window_digit;

struct DigitCase {
  std::uint64_t bits, carry_in;
  std::int64_t digit;
  std::uint64_t carry_out;
};

const DigitCase kDigits[] = {
    {0, 0, 0, 0},   // the neutral point, no carry
    {15, 1, 0, 1},  // s = 16: the neutral point, carry on
    {9, 0, -7, 1}, {8, 0, 8, 0}, {8, 1, -7, 1}, {7, 1, 8, 0}, {15, 0, -1, 1}, {1, 0, 1, 0},
};

std::int64_t digit_value(const curve25519::WindowDigit& d) {
  return d.negative != 0 ? -static_cast<std::int64_t>(d.magnitude) : static_cast<std::int64_t>(d.magnitude);
}

TEST(QizLcEd25519BaseMultWindow, RecodingTable) {
  for (const DigitCase& c : kDigits) {
    SCOPED_TRACE(testing::Message() << "bits " << c.bits << " carry " << c.carry_in);
    const auto d = signed_window_digit(c.bits, c.carry_in);
    EXPECT_EQ(digit_value(d), c.digit);
    EXPECT_EQ(d.carry, c.carry_out);
    EXPECT_TRUE(d.negative == 0 || d.negative == ~std::uint64_t{0});
  }
}

// Bits 0 to 250 set (bit 251 cleared by the caller): -1, then 0 in every
// middle window, then +8, and no carry out of the last window.
TEST(QizLcEd25519BaseMultWindow, AllOnesRecodeToMinusOneZerosAndEight) {
  std::uint64_t carry = 0;
  for (std::size_t w = 0; w < curve25519::kWindows; ++w) {
    const std::uint64_t bits = w == curve25519::kWindows - 1 ? 7 : 15;
    const auto d = signed_window_digit(bits, carry);
    carry = d.carry;
    EXPECT_EQ(digit_value(d), w == 0 ? -1 : w == curve25519::kWindows - 1 ? 8 : 0) << "window " << w;
  }
  EXPECT_EQ(carry, 0u);
}

TEST(QizLcEd25519BaseMultWindow, SelectionReturnsNeutralEntryOrNegation) {
  const std::uint64_t* block = curve25519::table_block(curve25519::ed25519_base_table, 5);
  for (std::uint64_t negative : {std::uint64_t{0}, ~std::uint64_t{0}}) {
    const ed25519_precomp_point zero = curve25519::ed25519_select_precomp(block, 0, negative);
    EXPECT_TRUE(same(zero.y_minus_x, small(1)) && same(zero.y_plus_x, small(1)));
    // Exactly 0, not p: the neutral entry is not negated.
    EXPECT_EQ(zero.xy2d.v[0] | zero.xy2d.v[1] | zero.xy2d.v[2] | zero.xy2d.v[3], 0u);
    for (std::uint64_t m = 1; m <= 8; ++m) {
      SCOPED_TRACE(testing::Message() << "m " << m << " negative " << negative);
      const std::uint64_t* entry = block + (m - 1) * curve25519::kEntryWords;
      const fe25519 a = curve25519::load_fe(entry), b = curve25519::load_fe(entry + 4),
                    t = curve25519::load_fe(entry + 8);
      const ed25519_precomp_point got = curve25519::ed25519_select_precomp(block, m, negative);
      EXPECT_TRUE(same(got.y_minus_x, negative ? b : a));
      EXPECT_TRUE(same(got.y_plus_x, negative ? a : b));
      EXPECT_TRUE(same(got.xy2d, negative ? curve25519::fe25519_sub(small(0), t) : t));
    }
  }
}

TEST(QizLcEd25519BaseMultWindow, NeutralEntryLeavesTheAccumulatorsValue) {
  ed25519_affine_point p = base_point();
  p = add(add(p, p), p);
  // A projective accumulator with Z not 1.
  const ed25519_ext_point acc = curve25519::ed25519_ext_add_precomp<PortableField>(extended(p), precomp(neutral()));
  const ed25519_precomp_point zero = curve25519::ed25519_select_precomp(
      curve25519::table_block(curve25519::ed25519_base_table, 0), 0, ~std::uint64_t{0});
  EXPECT_TRUE(same_point(affine(curve25519::ed25519_ext_add_precomp<PortableField>(acc, zero)), p));
}

}  // namespace
}  // namespace qiz::lc::curve25519_testing
