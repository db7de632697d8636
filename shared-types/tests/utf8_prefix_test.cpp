#include "shared-types/unicode.hpp"

#include <gtest/gtest.h>

namespace kelvo::shared_types {
namespace {

struct PrefixCase {
  std::string_view name;
  std::string_view text;
  Utf8Limit limit;
  std::string_view prefix;
};

class Utf8PrefixTest : public testing::TestWithParam<PrefixCase> {};

TEST_P(Utf8PrefixTest, CutsNoCharacter) {
  EXPECT_EQ(utf8_prefix(GetParam().text, GetParam().limit), GetParam().prefix);
}

// "é" is C3 A9, "€" is E2 82 AC, the emoji F0 9F 98 80.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8PrefixTest,
    testing::Values(PrefixCase{"AsciiBytes", "abcdef", {.max_bytes = 4}, "abcd"},
                    PrefixCase{"AsciiChars", "abcdef", {.max_chars = 4}, "abcd"},
                    PrefixCase{"Empty", "", {.max_bytes = 4}, ""},
                    PrefixCase{"ZeroLimit", "abc", {.max_bytes = 0}, ""},
                    PrefixCase{"ShorterThanLimit", "ab", {.max_bytes = 4}, "ab"},
                    PrefixCase{"ExactlyAtByteLimit", "ab\xE2\x82\xAC", {.max_bytes = 5}, "ab\xE2\x82\xAC"},
                    PrefixCase{"ExactlyAtCharLimit", "ab\xE2\x82\xAC", {.max_chars = 3}, "ab\xE2\x82\xAC"},
                    PrefixCase{"MultiByteAcrossCut", "ab\xE2\x82\xAC", {.max_bytes = 4}, "ab"},
                    PrefixCase{"FourByteAcrossCut", "a\xF0\x9F\x98\x80z", {.max_bytes = 4}, "a"},
                    PrefixCase{"MultiByteCountsOnce", "\xC3\xA9\xC3\xA9\xC3\xA9", {.max_chars = 2}, "\xC3\xA9\xC3\xA9"},
                    PrefixCase{"BothLimits", "\xC3\xA9\xC3\xA9\xC3\xA9", {.max_bytes = 5, .max_chars = 3},
                               "\xC3\xA9\xC3\xA9"},
                    // Stray continuation bytes are characters of their own: the cut
                    // stays at the limit instead of walking back over them.
                    PrefixCase{"StrayContinuationBytes", "a\x80\x80\x80\x80\x80", {.max_bytes = 4}, "a\x80\x80\x80"},
                    PrefixCase{"InvalidBytesEachOneChar", "\xFF\xFE" "ab", {.max_chars = 3}, "\xFF\xFE" "a"},
                    // A truncated sequence is one invalid run, kept or dropped whole.
                    PrefixCase{"TruncatedSequenceAcrossCut", "ab\xE2\x82x", {.max_bytes = 3}, "ab"},
                    PrefixCase{"TruncatedSequenceInside", "ab\xE2\x82x", {.max_bytes = 4}, "ab\xE2\x82"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo::shared_types
