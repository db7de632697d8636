/*
 * Checks that text becomes a quoted JSON string with special characters escaped, valid UTF-8 kept
 * as it is and invalid bytes replaced by U+FFFD.
 */
#include "shared-types/json_string.hpp"

#include <gtest/gtest.h>

namespace kelvo::shared_types {
namespace {

TEST(JsonQuoted, EscapesAsJsonAndReplacesInvalidRuns) {
  // The explicit length 7 keeps the final NUL in the view. E2 82 is a three-byte character cut
  // short, and its two bytes give one EF BF BD.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\n\n", R"("q\"b\\n\n")"},
      {std::string_view("\b\f\r\t\x01\x1f\0", 7), R"("\b\f\r\t\u0001\u001f\u0000")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"cut \xE2\x82", "\"cut \xEF\xBF\xBD\""},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(json_quoted(text), json) << testing::PrintToString(text);
}

}  // namespace
}  // namespace kelvo::shared_types
