// The emulator runs each crypto test program once per capability mask
// (OPENSSL_armcap set) and once with the processor's own bits. Tests that
// a mask cannot change skip the masked rounds with these.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

namespace kelvo::crypto::testing {

// The round's mask, or nullptr in the round with the processor's own bits.
inline const char* armcap_mask() { return std::getenv("OPENSSL_armcap"); }

// A mask other than 0: under the emulator it picks the same back ends as the
// processor's own bits, except where it clears one.
inline bool armcap_mask_nonzero() {
  const char* mask = armcap_mask();
  return mask != nullptr && std::strtoull(mask, nullptr, 0) != 0;
}

// Both twins are called by name, so a mask changes nothing: the masked rounds
// leave these slow comparisons to the round without one.
class NamedTwins : public ::testing::Test {
 protected:
  void SetUp() override {
    if (armcap_mask() != nullptr) GTEST_SKIP() << "a capability mask does not change which twin runs here";
  }
};

}  // namespace kelvo::crypto::testing
