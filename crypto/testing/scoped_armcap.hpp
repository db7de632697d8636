// Replaces the capability word for one scope, so a test can steer every
// implementation switch (each reads the word at the moment of the call).
// Tests that use it must not run threads that hash meanwhile.
#pragma once

#include <cstdint>

#include <qiz-lc/cpu.h>

namespace kelvo::crypto::testing {

class ScopedArmcap {
 public:
  explicit ScopedArmcap(std::uint32_t word) : saved_(OPENSSL_armcap) { OPENSSL_armcap = word; }
  ~ScopedArmcap() { OPENSSL_armcap = saved_; }
  ScopedArmcap(const ScopedArmcap&) = delete;
  ScopedArmcap& operator=(const ScopedArmcap&) = delete;

 private:
  std::uint32_t saved_;
};

}  // namespace kelvo::crypto::testing
