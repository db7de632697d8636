// The RNDR register, where the capability word reports it.
#include "crypto/qiz-lc/crypto/fipsmodule/rand/rndr.hpp"

#include <cstring>

#include <gtest/gtest.h>
#include <qiz-lc/cpu.h>

#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"

namespace {

#if defined(__aarch64__)
TEST(QizLcRndr, FillsWholeWordsOnly) {
  if ((OPENSSL_armcap & qiz::lc::cpucap::kRndr) == 0) {
    GTEST_SKIP() << "no RNDR in this run";
  }
  std::uint8_t out[24];
  std::memset(out, 0, sizeof out);
  ASSERT_EQ(CRYPTO_rndr_multiple8(out, 16), 1);
  const std::uint8_t zeros[8] = {};
  EXPECT_NE(std::memcmp(out, zeros, 8), 0);
  EXPECT_NE(std::memcmp(out + 8, zeros, 8), 0);
  EXPECT_EQ(std::memcmp(out + 16, zeros, 8), 0);
  EXPECT_EQ(CRYPTO_rndr_multiple8_asm(out, 0), 0);
  EXPECT_EQ(CRYPTO_rndr_multiple8(out, 0), 0);
  EXPECT_EQ(CRYPTO_rndr_multiple8(out, 12), 0);
}
#endif

}  // namespace
