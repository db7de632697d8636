#include "platform/bytes/utf8.hpp"

#include <gtest/gtest.h>

namespace kelvo::platform::bytes {
namespace {

TEST(Utf8, FindsTheFirstByteOutsideAWellFormedSequence) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> bad;
  };
  const Case cases[] = {
      {"plain ascii text, longer than eight", std::nullopt},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", std::nullopt},
      {"a\xFF" "b", 1},
      {"abcdefgh\xE9", 8},               // lone Latin-1 byte after a fast block
      {"\xC0\xAF", 0},                   // overlong slash
      {"\xED\xA0\x80", 0},               // surrogate
      {"\xF4\x90\x80\x80", 0},           // above U+10FFFF
      {"ok\xE2\x82", 2},                 // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(first_invalid_utf8(c.text), c.bad) << c.text;
}

TEST(Utf8, ShowsEachIllFormedSequenceAsOneReplacementCharacter) {
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("a\xE2\x82x"), "a\xEF\xBF\xBDx");
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(invalid_sequence_length("a\xE2\x82x", 1), 2u);
  EXPECT_EQ(invalid_sequence_length("a\xE2\x82", 1), std::nullopt);
}

TEST(Utf8, EncodesEachLength) {
  std::string out;
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace kelvo::platform::bytes
