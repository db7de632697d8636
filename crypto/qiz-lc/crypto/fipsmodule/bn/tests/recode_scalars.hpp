// Scalars and digit checks shared by the recoding tests, natively and under
// qemu alike; each test brings its own way of summing the digits.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/bn_testing.hpp"

namespace qiz_lc_bn_testing {

struct RecodeScalar {
  std::size_t bits;
  Words words;
};

// 1,000 random scalars at 384 and at 521 bits, and 2^384 - 1.
inline std::vector<RecodeScalar> recode_scalars() {
  std::mt19937_64 rng(109);
  std::vector<RecodeScalar> out;
  for (std::size_t bits : {std::size_t{384}, std::size_t{521}}) {
    for (int i = 0; i < 1000; ++i) {
      Words words((bits + 63) / 64);
      for (auto& w : words) {
        w = rng();
      }
      if (bits % 64 != 0) {
        words.back() &= (BN_ULONG{1} << (bits % 64)) - 1;
      }
      out.push_back({bits, words});
    }
  }
  out.push_back({384, Words(6, ~BN_ULONG{0})});
  return out;
}

inline std::vector<std::int16_t> recode(const RecodeScalar& scalar) {
  std::vector<std::int16_t> digits((scalar.bits + 4) / 5);
  qiz::lc::bn::ec_scalar_rwnaf_recode(digits.data(), scalar.words.data(), scalar.bits);
  return digits;
}

inline ::testing::AssertionResult digits_well_formed(const std::vector<std::int16_t>& digits) {
  for (std::size_t i = 0; i + 1 < digits.size(); ++i) {
    if (digits[i] % 2 == 0 || digits[i] < -31 || digits[i] > 31) {
      return ::testing::AssertionFailure() << "digit " << i << " is " << digits[i];
    }
  }
  if (digits.back() < 0) {
    return ::testing::AssertionFailure() << "last digit is " << digits.back();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qiz_lc_bn_testing
