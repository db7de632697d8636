#include "shared-types/unicode.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace kelvo::shared_types {
namespace {

TEST(DecodeUtf8, TakesOneCharacterOrTheLongestInvalidPrefix) {
  struct Case {
    std::string_view text;
    char32_t code_point;
    std::size_t size;
    bool valid;
  };
  const Case cases[] = {
      {"a", U'a', 1, true},
      {"\xC2\xA0x", 0xA0, 2, true},
      {"\xE2\x80\xA8", 0x2028, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      // A truncated sequence is one invalid run of the bytes that fit.
      {"\xE2\x82", 0xFFFD, 2, false},
      {"\xE2\x82x", 0xFFFD, 2, false},
      // Overlong forms, surrogates and values past U+10FFFF stop at the byte that rules them out.
      {"\xC0\x80", 0xFFFD, 1, false},
      {"\xE0\x80\x80", 0xFFFD, 1, false},
      {"\xED\xA0\x80", 0xFFFD, 1, false},
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},
      {"\xF5", 0xFFFD, 1, false},
      {"\x80", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    const Utf8Char got = decode_utf8(c.text);
    EXPECT_EQ(got.code_point, c.code_point) << testing::PrintToString(c.text);
    EXPECT_EQ(got.size, c.size) << testing::PrintToString(c.text);
    EXPECT_EQ(got.valid, c.valid) << testing::PrintToString(c.text);
  }
}

TEST(LossyUtf8, ReplacesEachInvalidRunOnce) {
  EXPECT_EQ(lossy_utf8("/x/\xE2\x82/\xFF\xFE\xC3\xA9"), "/x/\xEF\xBF\xBD/\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9");
  EXPECT_EQ(lossy_utf8("plain"), "plain");
}

TEST(WhiteSpace, IsExactlyTheUnicodeProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                     0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << std::uint32_t(c);
  }
  // Neighbours, and characters that look blank but lack the property.
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x200B, 0x180E, 0x2060, 0xFEFF, 0x3001}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << std::uint32_t(c);
  }
}

}  // namespace
}  // namespace kelvo::shared_types

namespace kelvo::shared_types {
namespace {

TEST(TrimWhiteSpace, DropsUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_white_space(" \t42\n"), "42");
  EXPECT_EQ(trim_white_space("\u00a0a b\u3000"), "a b");  // no-break and ideographic spaces
  EXPECT_EQ(trim_white_space("\xff "), "\xff");           // invalid bytes are not white space
  EXPECT_EQ(trim_white_space(" \u2028 "), "");
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(WhiteSpaceWords, SplitsAtRunsOfUnicodeWhiteSpace) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(white_space_words("  -A PREROUTING\t\u00a0-i  veth0 "), (Words{"-A", "PREROUTING", "-i", "veth0"}));
  EXPECT_EQ(white_space_words("a\xff\u3000b"), (Words{"a\xff", "b"}));  // invalid bytes stay in their word
  EXPECT_EQ(white_space_words(" \n "), Words{});
}

}  // namespace
}  // namespace kelvo::shared_types
