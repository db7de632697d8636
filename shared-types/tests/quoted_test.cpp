/*
 * Compares the three quoting functions with exact output, mostly in raw strings, where each
 * backslash shown is one the function must produce.
 */
#include "shared-types/quoted.hpp"

#include <gtest/gtest.h>

namespace kelvo::shared_types {
namespace {

TEST(Quoted, EscapesQuotesBackslashesControlsAndInvisibleSpace) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  // The case ending in NUL passes its length, since a view made from the bare literal would stop
  // before it. E2 82 ahead of 'z' is an unfinished character, so both bytes are shown as \x
  // escapes.
  const Case cases[] = {
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"say \"hi\" 'x'", R"("say \"hi\" 'x'")"},
      {"C:\\dir", R"("C:\\dir")"},
      {std::string_view("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x01\x1F\x7F", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},
      {"a\xC2\xA0", R"("a\u{a0}")"},
      {"\xE2\x80\xA8\xE3\x80\x80", R"("\u{2028}\u{3000}")"},
      // Printable non-ASCII stays as it is.
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      // Invalid UTF-8 shows its bytes.
      {"a\xFF\xE2\x82z", R"("a\xFF\xE2\x82z")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.text), c.quoted) << testing::PrintToString(c.text);
  }
}

TEST(CharQuoted, EscapesTheSingleQuoteInsteadOfTheDouble) {
  EXPECT_EQ(char_quoted("'"), R"('\'')");
  EXPECT_EQ(char_quoted("\""), R"('"')");
  EXPECT_EQ(char_quoted("\t"), R"('\t')");
  EXPECT_EQ(char_quoted("\xC2\xA0"), R"('\u{a0}')");
}

TEST(Escaped, QuotedWithoutTheQuotes) {
  // CR and LF come out as letters after a backslash, which keeps the result on one line, and the
  // ESC that starts a terminal sequence becomes plain text.
  EXPECT_EQ(escaped("line\r\nforged \"x\" \x1B[2J"), R"(line\r\nforged \"x\" \u{1b}[2J)");
}

}  // namespace
}  // namespace kelvo::shared_types
