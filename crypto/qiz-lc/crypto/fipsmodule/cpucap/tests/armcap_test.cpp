#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <qiz-lc/cpu.h>

#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"

namespace {

using namespace qiz::lc::cpucap;

// Linux AArch64 hardware-capability bits, as the kernel reports them.
constexpr uint64_t kAsimd = 1u << 1;
constexpr uint64_t kAes = 1u << 3;
constexpr uint64_t kPmull = 1u << 4;
constexpr uint64_t kSha1 = 1u << 5;
constexpr uint64_t kSha2 = 1u << 6;
constexpr uint64_t kCpuid = 1u << 11;
constexpr uint64_t kSha3 = 1u << 17;
constexpr uint64_t kSha512 = 1u << 21;
constexpr uint64_t kDitBit = 1u << 24;
constexpr uint64_t kRng2 = 1u << 16;

constexpr uint64_t kCryptoExtensions = kAsimd | kAes | kPmull | kSha1 | kSha2;

TEST(QizLcArmcapDetection, HardwareRulesTable) {
  struct Case {
    const char* name;
    PlatformCaps caps;
    uint32_t word;
  };
  const Case cases[] = {
      {"no Advanced SIMD", {kAes | kPmull | kSha2, kRng2, 0}, 0},
      {"Advanced SIMD only", {kAsimd, 0, 0}, 0x1},
      {"AES", {kAsimd | kAes, 0, 0}, 0x5},
      {"crypto extensions", {kCryptoExtensions, 0, 0}, 0x3d},
      {"SHA-512 and SHA-3", {kCryptoExtensions | kSha512 | kSha3, 0, 0}, 0x87d},
      {"DIT", {kAsimd | kDitBit, 0, 0}, 0x18001},
      {"RNG in the second word", {kAsimd, kRng2, 0}, 0x20001},
      {"RNG bit in the first word is something else", {kAsimd | kRng2, 0, 0}, 0x1},
      {"Neoverse N1", {kAsimd | kCpuid, 0, 0x413fd0c1}, 0x81},
      {"Neoverse V1", {kAsimd | kCpuid, 0, 0x411fd401}, 0x1081},
      {"Neoverse V2", {kAsimd | kCpuid, 0, 0x410fd4f0}, 0x4081},
      {"Neoverse V3", {kAsimd | kCpuid, 0, 0x412fd84f}, 0x40081},
      {"high MIDR bits ignored", {kAsimd | kCpuid, 0, 0xffffffff'410fd0c0}, 0x81},
      {"other part number", {kAsimd | kCpuid, 0, 0x410fd0d0}, 0x1},
      {"other implementer", {kAsimd | kCpuid, 0, 0x420fd0c0}, 0x1},
      {"MIDR without leave to read it", {kAsimd, 0, 0x410fd0c0}, 0x1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect(c.caps), c.word) << c.name;
    EXPECT_EQ(capability_word(c.caps, nullptr).value(), c.word) << c.name;
  }
}

TEST(QizLcArmcapOverride, TextRulesTable) {
  struct Case {
    uint32_t word;
    const char* text;
    uint32_t result;  // when accepted
    bool refused;
  };
  const Case cases[] = {
      {0x7d, "~0x20", 0x5d, false},         // PMULL off
      {0x7d, "0", 0, false},                // everything portable
      {0x7d, "0x1", 0x1, false},            // a subset replaces
      {0x7d, "5", 0x5, false},              // decimal
      {0x7d, "|0x4", 0x7d, false},          // adding what is there
      {0x5, "|0x20", 0, true},              // adding what is not
      {0x7f, "|0x800", 0, true},
      {0x7d, "0x7e", 0, true},              // replacing with a bit not there
      {0x7d, "~0xffffffff", 0, false},
      {0x7d, "~4294967295", 0, false},
      {0x7d, "12abc", 0xc, false},          // the leading number counts
      {0x7d, "0X10", 0, false},             // only "0x" selects hexadecimal
      {0x7d, "abc", 0x7d, false},           // no number: ignored
      {0x7d, "", 0x7d, false},
      {0x7d, "0x", 0x7d, false},
      {0x7d, "~", 0x7d, false},
      {0x7d, "|", 0x7d, false},
      {0x7d, "-1", 0x7d, false},
      {0x7d, " 1", 0x7d, false},
      {0x7d, "4294967296", 0x7d, false},    // beyond 32 bits: no number
      {0x7d, "0x100000000", 0x7d, false},
  };
  for (const Case& c : cases) {
    const auto result = apply_override(c.word, c.text);
    ASSERT_EQ(!result.has_value(), c.refused) << c.text;
    if (result) {
      EXPECT_EQ(*result, c.result) << c.text;
    } else {
      EXPECT_EQ(result.error().found, c.word) << c.text;
    }
  }
}

TEST(QizLcArmcapOverride, EnvironmentIsIgnoredWithoutAdvancedSimd) {
  EXPECT_EQ(capability_word({kAes, 0, 0}, "|0x800").value(), 0u);
  EXPECT_EQ(capability_word({kCryptoExtensions, 0, 0}, "~0x20").value(), 0x1du);
  const auto refused = capability_word({kCryptoExtensions, 0, 0}, "0x800");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().found, 0x3du);
  EXPECT_EQ(refused.error().requested, 0x800u);
}

TEST(QizLcArmcapOverride, FatalText) {
  EXPECT_EQ(fatal_text({0x7f, 0x800}),
            "Fatal Error: HW capability found: 0x7F, but HW capability requested: 0x800.\n");
  EXPECT_EQ(fatal_text({0x5, 0x20}),
            "Fatal Error: HW capability found: 0x05, but HW capability requested: 0x20.\n");
}

TEST(QizLcArmcapDeathTest, RefusedOverrideAbortsWithTheFatalText) {
  EXPECT_DEATH(capability_word_or_abort({kAsimd | kAes, 0, 0}, "|0x800"),
               "^Fatal Error: HW capability found: 0x05, but HW capability requested: 0x800\\.\n");
}

// The live word is the rules applied to what this machine reports and to the
// environment the process started with; on x86_64 that is always zero.
TEST(QizLcArmcap, WordAtLoadFollowsThePlatformAndTheEnvironment) {
  const auto expected = capability_word(platform_caps(), std::getenv("OPENSSL_armcap"));
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(OPENSSL_armcap, *expected);
#if !defined(__aarch64__)
  EXPECT_EQ(OPENSSL_armcap, 0u);
#endif
  CRYPTO_library_init();
  EXPECT_EQ(OPENSSL_armcap, *expected);
}

TEST(QizLcArmcap, TwinChoiceTable) {
  struct Case {
    std::uint32_t word;
    Twin twin;
  };
  const Case cases[] = {
      {0, Twin::kPortable},
      {kAdvancedSimd, Twin::kPlain},
      {kAdvancedSimd | kAes | kPmull | kSha3 | kNeoverseServerCore, Twin::kPlain},
      {kAdvancedSimd | kNeoverseV1, Twin::kAlt},
      {kAdvancedSimd | kWideMultiplier, Twin::kAlt},
      {kAdvancedSimd | kNeoverseV2, Twin::kAlt},
      {kNeoverseV3, Twin::kAlt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_twin(c.word), c.twin) << std::hex << c.word;
  }
}

}  // namespace
