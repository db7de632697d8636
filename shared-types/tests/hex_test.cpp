/*
 * Checks that bytes become two hex digits each in the requested letter case, added after text
 * already present, and that single characters are recognised as hex digits of either case or of
 * one case.
 */
#include "shared-types/hex.hpp"

#include <gtest/gtest.h>

namespace kelvo::shared_types {
namespace {

TEST(Hex, AppendsTwoDigitsAByteInTheAskedCase) {
  // 0x00 and 0x09 must keep their leading zero, and 0x0a and 0xa5 put a letter in the low and in
  // the high digit.
  const std::uint8_t bytes[] = {0x00, 0x09, 0x0a, 0x7f, 0xa5, 0xff};
  const std::pair<HexCase, std::string_view> cases[] = {
      {HexCase::Lower, "%00090a7fa5ff"},
      {HexCase::Upper, "%00090A7FA5FF"},
  };
  for (const auto& [letters, expected] : cases) {
    std::string text = "%";
    append_hex(text, bytes, letters);
    EXPECT_EQ(text, expected);
  }
  std::string one;
  append_hex(one, std::uint8_t{0xc3}, HexCase::Upper);
  EXPECT_EQ(one, "C3");
  EXPECT_EQ(encode_hex(std::string_view("\x01\xab")), "01ab");
}

TEST(Hex, TellsHexDigitsOfTheAskedCase) {
  // '/' and ':' are the ASCII neighbours of '0' and '9', '@' and '`' come just before 'A' and 'a',
  // and 'G' and 'g' just after 'F' and 'f', so a range that is off by one fails here.
  const struct {
    char c;
    bool either;
    bool lower;
    bool upper;
  } cases[] = {
      {'0', true, true, true},    {'9', true, true, true},    {'a', true, true, false},   {'f', true, true, false},
      {'A', true, false, true},   {'F', true, false, true},   {'g', false, false, false}, {'G', false, false, false},
      {'/', false, false, false}, {':', false, false, false}, {'`', false, false, false}, {'@', false, false, false},
  };
  for (const auto& [c, either, lower, upper] : cases) {
    EXPECT_EQ(is_hex_digit(c), either) << c;
    EXPECT_EQ(is_hex_digit(c, HexCase::Lower), lower) << c;
    EXPECT_EQ(is_hex_digit(c, HexCase::Upper), upper) << c;
  }
}

}  // namespace
}  // namespace kelvo::shared_types
