/*
 * Checks which bytes percent-encoding leaves alone under a given set, that the others become '%'
 * and two upper-case digits, and that the appending form keeps what the output already holds.
 */
#include "shared-types/percent_encoding.hpp"

#include <gtest/gtest.h>

namespace kelvo::shared_types {
namespace {

TEST(PercentEncoding, EncodesEveryByteOutsideTheKeptSetInUpperCaseHex) {
  constexpr PercentEncodeSet kNothingKept{""};
  const std::string_view mixed = "aZ09-._~* /%\x01\x7f\xc3\xa9";
  const struct {
    PercentEncodeSet set;
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {kAllButUnreserved, mixed, "aZ09-._~%2A%20%2F%25%01%7F%C3%A9"},
      {kAllButUnreserved.keeping("/*"), mixed, "aZ09-._~*%20/%25%01%7F%C3%A9"},
      {kNothingKept, "a~", "%61%7E"},
      // Bytes from 0x80 up are encoded even when asked to keep them.
      {kNothingKept.keeping("\xc3\xa9 "), "\xc3\xa9 ", "%C3%A9 "},
      {kAllButUnreserved, "", ""},
  };
  for (const auto& [set, text, expected] : cases) {
    EXPECT_EQ(percent_encode(text, set), expected) << text;
  }
  std::string out = "unix:";
  append_percent_encoded(out, "/a b", kAllButUnreserved);
  EXPECT_EQ(out, "unix:%2Fa%20b");
}

}  // namespace
}  // namespace kelvo::shared_types
