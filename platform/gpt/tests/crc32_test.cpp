/*
 * Compares crc32() with known CRC-32 results, 123456789 being the customary check input; crc_of()
 * views the characters as bytes without copying them.
 */
#include "platform/gpt/crc32.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace kelvo::platform::gpt {
namespace {

std::uint32_t crc_of(std::string_view text) {
  return crc32(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(Crc32Test, MatchesTheIeeeCheckValues) {
  EXPECT_EQ(crc_of(""), 0x00000000u);
  EXPECT_EQ(crc_of("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc_of("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

}  // namespace
}  // namespace kelvo::platform::gpt
