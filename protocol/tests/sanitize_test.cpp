#include "protocol/sanitize.hpp"

#include <gtest/gtest.h>

namespace kelvo::protocol {
namespace {

TEST(SanitizeControlChars, ReplacesControlCharactersOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\tb", "a\uFFFDb"},
      {"\u00E9\u20AC", "\u00E9\u20AC"},  // é and € stay
      {"x\u0085y", "x\uFFFDy"},          // NEL, a C1 control
      {"\u00A0", "\u00A0"},              // no-break space stays
      {"\x7f", "\uFFFD"},
      {"\u009F\u00A0", "\uFFFD\u00A0"},
      {"line\r\n", "line\uFFFD\uFFFD"},
      {"\xC3\x28", "\uFFFD("},  // not UTF-8: the stray byte is replaced too
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_control_chars(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kelvo::protocol
