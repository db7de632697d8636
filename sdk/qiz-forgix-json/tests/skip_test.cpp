#include "sdk/qiz-forgix-json/skip.hpp"

#include <string>

#include <gtest/gtest.h>

#include "sdk/qiz-forgix-json/token_debug.hpp"

namespace qiz::forgix::json {
namespace {

// Skips the first value, then renders the token after it (or the error).
std::string after_skip(std::string_view input) {
  JsonTokenIterator tokens(input);
  if (auto skipped = skip_value(tokens); !skipped) return "error: " + skipped.error().to_string();
  auto next = tokens.next();
  return next ? debug_text(*next) : "error: " + next.error().to_string();
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']') + " 7"; }

TEST(JsonSkipValue, SkipsOneWholeValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"1 2", "Some(ValueNumber { offset: 2, value: PosInt(2) })"},
      {R"("a\"b" true)", "Some(ValueBool { offset: 7, value: true })"},
      {R"({"a": [1, {"b": null}], "c": {}} "k")", R"(Some(ValueString { offset: 33, value: "k" }))"},
      {nested(512), "Some(ValueNumber { offset: 1025, value: PosInt(7) })"},
      {nested(513), "error: failed to parse JSON: exceeded max recursion depth while skipping value"},
      {"", "error: failed to parse JSON: expected value"},
      // The reader ends quietly when the input stops right after a token.
      {"[1, 2", "error: failed to parse JSON: expected value"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(after_skip(input), expected) << input;
}

TEST(JsonSkipValue, SkipsAMemberValueAndStopsAtTheObjectEnd) {
  JsonTokenIterator tokens(R"({"a": {"x": [1]}})");
  ASSERT_EQ(tokens.next()->value().kind, Token::Kind::StartObject);
  EXPECT_EQ(debug_text(*tokens.next()), R"(Some(ObjectKey { offset: 1, key: "a" }))");
  ASSERT_TRUE(skip_value(tokens));
  EXPECT_EQ(debug_text(*tokens.next()), "Some(EndObject { offset: 16 })");
  // At the object's end there is no value to skip.
  JsonTokenIterator empty("{}");
  ASSERT_TRUE(empty.next());
  EXPECT_EQ(skip_value(empty).error().to_string(), "failed to parse JSON: expected value");
  EXPECT_EQ(debug_text(std::optional<Token>()), "None");
}

}  // namespace
}  // namespace qiz::forgix::json
