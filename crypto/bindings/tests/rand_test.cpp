// Random fill through the bindings.
#include "crypto/bindings/rand.hpp"

#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace rand = kelvo::crypto::bindings::rand;
using kelvo::crypto::bindings::Unspecified;

TEST(QizLcBindingsRand, FillsTheWholeBufferWithFreshBytes) {
  std::vector<std::uint8_t> a(64, 0);
  std::vector<std::uint8_t> b(64, 0);
  ASSERT_TRUE(rand::fill(a).has_value());
  ASSERT_TRUE(rand::fill(b).has_value());
  EXPECT_NE(a, b);
  // An all-zero 16-byte tail is a 2^-128 event.
  EXPECT_NE(std::vector<std::uint8_t>(a.end() - 16, a.end()), std::vector<std::uint8_t>(16, 0));
  EXPECT_TRUE(rand::fill({}).has_value());
}

TEST(QizLcBindingsRand, UnspecifiedPrintsItsName) {
  std::ostringstream out;
  out << Unspecified{};
  EXPECT_EQ(out.str(), "Unspecified");
}

}  // namespace
