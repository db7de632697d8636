#include "sdk/qiz-forgix-json/token_iterator.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qiz::forgix::json {
namespace {

std::string render_number(const Number& number) {
  if (auto* pos = std::get_if<PosInt>(&number)) return fmt::format("pos:{}", pos->value);
  if (auto* neg = std::get_if<NegInt>(&number)) return fmt::format("neg:{}", neg->value);
  return fmt::format("float:{}", std::get<Float>(number).value);
}

std::string render(const Token& token) {
  std::string what;
  switch (token.kind) {
    case Token::Kind::StartArray: what = "["; break;
    case Token::Kind::EndArray: what = "]"; break;
    case Token::Kind::StartObject: what = "{"; break;
    case Token::Kind::EndObject: what = "}"; break;
    case Token::Kind::ObjectKey: what = fmt::format("key:{}", token.text.as_escaped_str()); break;
    case Token::Kind::ValueString: what = fmt::format("str:{}", token.text.as_escaped_str()); break;
    case Token::Kind::ValueBool: what = token.boolean ? "true" : "false"; break;
    case Token::Kind::ValueNull: what = "null"; break;
    case Token::Kind::ValueNumber: what = render_number(token.number); break;
  }
  return fmt::format("{}@{}", what, token.offset);
}

// Every token and the end, or the error, space-separated; then one more call
// to show the iterator stays at its end.
std::string tokens_of(std::string_view input) {
  auto iterator = json_token_iter(input);
  std::string out;
  for (;;) {
    auto step = iterator.next();
    if (!step) {
      out += "error: " + step.error().to_string();
      break;
    }
    if (!*step) {
      out += "end";
      break;
    }
    out += render(**step) + " ";
  }
  auto after = iterator.next();
  if (!after || *after) out += " (yielded more after the end)";
  return out;
}

TEST(ForgixJson, TokensOffsetsAndErrors) {
  struct Case {
    std::string_view input;
    std::string_view tokens;
  };
  const Case cases[] = {
      {"{}", "{@0 }@1 end"},
      {R"({"a":1,"b":[true,null]})",
       "{@0 key:a@1 pos:1@5 key:b@7 [@11 true@12 null@17 ]@21 }@22 end"},
      {R"( { "k" : "v\"x" , "e" : { } } )", "{@1 key:k@3 str:v\\\"x@9 key:e@18 {@24 }@26 }@28 end"},
      {"[", "[@0 end"},
      {"[ ", "[@0 error: Error at offset 2: unexpected end of stream"},
      {"1 2", "pos:1@0 pos:2@2 end"},
      {"", "end"},
      {"  ", "end"},
      {"[1,]",
       "[@0 pos:1@1 error: Error at offset 3: unexpected token ']'. "
       "Expected one of '{', '[', '\"', 'null', 'true', 'false', <number>"},
      {R"({"a" 1})", "{@0 key:a@1 error: Error at offset 5: unexpected token '1'. Expected one of ':'"},
      {"[1 2]", "[@0 pos:1@1 error: Error at offset 3: unexpected token '2'. Expected one of ']', ','"},
      {R"({"a":1 "b")", "{@0 key:a@1 pos:1@5 error: Error at offset 7: unexpected token '\"'. Expected one of '}', ','"},
      {"{1}", "{@0 error: Error at offset 1: unexpected token '1'. Expected one of '\"'"},
      {"\xE9", "error: Error at offset 0: unexpected token '\xC3\xA9'. Expected one of "
               "'{', '[', '\"', 'null', 'true', 'false', <number>"},
      {"tru", "error: Error at offset 3: unexpected end of stream"},
      {"trux", "error: Error at offset 0: expected literal: true"},
      {"[false,nul]", "[@0 false@1 error: Error at offset 7: expected literal: null"},
      {"\"a\tb\"", "error: Error at offset 2: encountered unescaped control character in string: 0x9"},
      {"\"a\xFF\"", "error: Error at offset 3: invalid UTF-8 codepoint in JSON stream"},
      {"\"ab", "error: Error at offset 3: unexpected end of stream"},
      {"\"a\\", "error: Error at offset 3: unexpected end of stream"},
      {R"(["a\q"])", "[@0 str:a\\q@1 ]@6 end"},
      // Numbers.
      {"18446744073709551615", "pos:18446744073709551615@0 end"},
      {"18446744073709551616", "float:1.8446744073709552e+19@0 end"},
      {"-0", "neg:0@0 end"},
      {"-9223372036854775808", "neg:-9223372036854775808@0 end"},
      {"-9223372036854775809", "float:-9.223372036854776e+18@0 end"},
      {"1.5e3", "float:1500@0 end"},
      {"[1E+2]", "[@0 float:100@1 ]@5 end"},
      {"1e400", "float:inf@0 end"},
      {"-1e400", "float:-inf@0 end"},
      {"1e-400", "float:0@0 end"},
      {"-2.4e-324", "float:-0@0 end"},
      {"4.9e-324", "float:5e-324@0 end"},
      {"0.00001e-320", "float:0@0 end"},
      {"0.00049e-320", "float:5e-324@0 end"},
      {"123456e-330", "float:0@0 end"},
      {"0e99999", "float:0@0 end"},
      {"12a", "error: Error at offset 2: unexpected token 'a'. Expected one of <whitespace>, '}', ']', ','"},
      {"1.2.3", "error: Error at offset 0: invalid number"},
      {"1e5e5", "error: Error at offset 0: invalid number"},
      {"[-]", "[@0 error: Error at offset 1: invalid number"},
      {"-", "error: Error at offset 0: invalid number"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens_of(c.input), c.tokens) << "input: " << c.input;
}

TEST(ForgixJson, StringTokensPointIntoTheInput) {
  const std::string input = R"({"key":"value"})";
  auto iterator = json_token_iter(input);
  ASSERT_TRUE(iterator.next());
  auto key = iterator.next();
  auto value = iterator.next();
  ASSERT_TRUE(key && *key && value && *value);
  EXPECT_EQ((*key)->text.as_escaped_str().data(), input.data() + 2);
  EXPECT_EQ((*value)->text.as_escaped_str().data(), input.data() + 8);
  auto text = (*value)->text.to_unescaped();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->borrowed());
  EXPECT_EQ(text->view().data(), input.data() + 8);
}

TEST(ForgixJson, DeepNestingIsBoundedByTheInputOnly) {
  const std::string input = std::string(100000, '[') + std::string(100000, ']');
  auto iterator = json_token_iter(input);
  std::size_t tokens = 0;
  for (auto step = iterator.next(); step && *step; step = iterator.next()) ++tokens;
  EXPECT_EQ(tokens, input.size());
}

}  // namespace
}  // namespace qiz::forgix::json
