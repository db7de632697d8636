// Helpers shared by the public-key tests.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/testing/wycheproof.hpp"

namespace kelvo::crypto::bindings::pk_testing {

inline testing::Bytes to_bytes(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Every case of the file; none (and a failure) when it cannot be read.
inline std::vector<testing::WycheproofTest> cases_of(std::string_view file) {
  auto tests = testing::load_wycheproof(file);
  EXPECT_TRUE(tests.has_value()) << tests.error();
  return tests.value_or(std::vector<testing::WycheproofTest>{});
}

}  // namespace kelvo::crypto::bindings::pk_testing
