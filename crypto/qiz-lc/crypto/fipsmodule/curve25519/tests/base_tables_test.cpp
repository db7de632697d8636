// Every entry of both fixed-base tables recomputed from the base point with
// the mixed addition: window blocks of j 16^(w + w0) B and the start entries
// (x, y, x y) of each table.
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/base_tables.hpp"

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/tests/edwards_testing.hpp"

namespace qiz::lc::curve25519_testing {
namespace {

using curve25519::kEntryWords;
using curve25519::kFeWords;
using curve25519::load_fe;

void expect_precomp_entry(const std::uint64_t* entry, const ed25519_affine_point& point) {
  const ed25519_precomp_point expected = precomp(point);
  EXPECT_TRUE(same(load_fe(entry), expected.y_minus_x));
  EXPECT_TRUE(same(load_fe(entry + kFeWords), expected.y_plus_x));
  EXPECT_TRUE(same(load_fe(entry + 2 * kFeWords), expected.xy2d));
  // Stored fully reduced.
  EXPECT_LT(entry[3], std::uint64_t{1} << 63);
}

void expect_affine_entry(const std::uint64_t* entry, const ed25519_affine_point& point) {
  EXPECT_TRUE(same(load_fe(entry), point.x));
  EXPECT_TRUE(same(load_fe(entry + kFeWords), point.y));
  EXPECT_TRUE(same(load_fe(entry + 2 * kFeWords), PortableField::mul(point.x, point.y)));
}

// Checks the window blocks of `table` and returns entry j of block 62 for j = 1 to 8.
std::vector<ed25519_affine_point> expect_blocks(const std::uint64_t* table, int first_window) {
  ed25519_affine_point base = base_point();
  for (int i = 0; i < 4 * first_window; ++i) {
    base = add(base, base);
  }
  std::vector<ed25519_affine_point> multiples;
  for (std::size_t w = 0; w < curve25519::kWindows; ++w) {
    SCOPED_TRACE(testing::Message() << "block " << w);
    multiples.assign(1, base);
    for (int j = 2; j <= 8; ++j) {
      multiples.push_back(add(multiples.back(), base));
    }
    for (std::size_t j = 0; j < 8; ++j) {
      SCOPED_TRACE(testing::Message() << "entry " << j + 1);
      expect_precomp_entry(curve25519::table_block(table, w) + j * kEntryWords, multiples[j]);
    }
    base = add(multiples[7], multiples[7]);
  }
  return multiples;
}

TEST(QizLcEd25519BaseMultTables, X25519TableStartsAt16B) {
  const auto last = expect_blocks(curve25519::x25519_base_table, 1);
  // 2^254 B = 4 * 16^63 B, then + 8 B.
  ed25519_affine_point eight_b = base_point();
  for (int i = 0; i < 3; ++i) {
    eight_b = add(eight_b, eight_b);
  }
  expect_affine_entry(curve25519::table_start_entry(curve25519::x25519_base_table, 0), last[3]);
  expect_affine_entry(curve25519::table_start_entry(curve25519::x25519_base_table, 1), add(last[3], eight_b));
}

TEST(QizLcEd25519BaseMultTables, Ed25519TableStartsAtB) {
  const auto last = expect_blocks(curve25519::ed25519_base_table, 0);
  // The neutral point, and 2^251 B = 8 * 16^62 B.
  expect_affine_entry(curve25519::table_start_entry(curve25519::ed25519_base_table, 0), neutral());
  expect_affine_entry(curve25519::table_start_entry(curve25519::ed25519_base_table, 1), last[7]);
}

TEST(QizLcEd25519BaseMultTables, BaseIsOnTheCurve) {
  const ed25519_affine_point b = base_point();
  const fe25519 xx = PortableField::sqr(b.x), yy = PortableField::sqr(b.y);
  const fe25519 left = curve25519::fe25519_sub(yy, xx);
  const fe25519 right = curve25519::fe25519_add(small(1), PortableField::mul(curve_d(), PortableField::mul(xx, yy)));
  EXPECT_TRUE(same(left, right));
  EXPECT_EQ(b.x.v[0] & 1, 0u);
}

}  // namespace
}  // namespace qiz::lc::curve25519_testing
