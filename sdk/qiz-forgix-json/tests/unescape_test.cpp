#include "sdk/qiz-forgix-json/unescape.hpp"

#include <string>

#include <gtest/gtest.h>

#include "sdk/qiz-forgix-json/deserialize_error.hpp"

namespace qiz::forgix::json {
namespace {

TEST(ForgixJson, UnescapesOrNamesTheFault) {
  struct Case {
    std::string_view escaped;
    std::string_view text_or_error;
  };
  const Case cases[] = {
      {R"(plain)", "plain"},
      {R"(a\u00e9b)", "a\xC3\xA9" "b"},
      {R"(\u20AC)", "\xE2\x82\xAC"},
      {R"(\"\/\\\b\f\n\r\t)", "\"/\\\b\f\n\r\t"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\ud83d)", "error: unexpected end of string"},
      {R"(\ud83dxxxxxx)", "error: expected a UTF-16 surrogate pair, but got xxxxxx as the low word"},
      {"\\ud83dx\xFFxxxx", "error: expected a UTF-16 surrogate pair, but got x\xEF\xBF\xBDxxxx as the low word"},
      {R"(\ud83d\u0041)", "error: invalid surrogate pair: \\uD83D\\u0041"},
      {R"(\ud83d\uzzzz)", "error: invalid JSON Unicode escape: \\uzzzz"},
      {R"(\q)", "error: invalid JSON escape: \\q"},
      {"\\\xC3\xA9", "error: invalid JSON escape: \\\xC3\xA9"},
      {R"(\udc00)", "error: invalid JSON Unicode escape: \\udc00"},
      {R"(\u12)", "error: unexpected end of string"},
      {R"(ab\)", "error: unexpected end of string"},
      {"\\u00\xC3" "x", "error: invalid UTF-8 codepoint in JSON string"},
      {"\\u00\xC3\xA9", "error: invalid JSON Unicode escape: \\u00\xC3\xA9"},
      {"\xFF\\n", "error: invalid UTF-8 codepoint in JSON string"},
  };
  for (const auto& c : cases) {
    auto text = unescape_string(c.escaped);
    const std::string got = text ? std::string(text->view()) : "error: " + text.error().message();
    EXPECT_EQ(got, c.text_or_error) << "escaped: " << c.escaped;
  }
}

TEST(ForgixJson, TextWithoutEscapesIsBorrowedAndEscapesGiveOwnedText) {
  const std::string_view plain = "no escapes here";
  auto borrowed = unescape_string(plain);
  ASSERT_TRUE(borrowed);
  EXPECT_TRUE(borrowed->borrowed());
  EXPECT_EQ(borrowed->view().data(), plain.data());

  auto owned = unescape_string(R"(tab\there)");
  ASSERT_TRUE(owned);
  EXPECT_FALSE(owned->borrowed());
  EXPECT_EQ(std::move(*owned).into_string(), "tab\there");
}

TEST(ForgixJson, UnescapeFailureSeenByAConsumerHasNoOffset) {
  auto error = DeserializeError::unescape_failed(EscapeError::invalid_escape_character("q"));
  EXPECT_EQ(error.to_string(), "failed to unescape JSON string");
  EXPECT_EQ(error.escape_error()->message(), "invalid JSON escape: \\q");
}

struct FieldMissing {
  std::string to_string() const { return "field `id` was not set"; }
};

TEST(ForgixJson, CustomErrorCauseIsItsSourceNotPartOfItsText) {
  const auto boxed =
      types::box_error(DeserializeError::custom_source("Response was invalid", types::box_error(FieldMissing{})));
  EXPECT_EQ(boxed->display(), "failed to parse JSON: Response was invalid");
  ASSERT_NE(boxed->source(), nullptr);
  EXPECT_EQ(boxed->source()->display(), "field `id` was not set");
  EXPECT_EQ(DeserializeError::custom("expected value").source(), nullptr);
}

}  // namespace
}  // namespace qiz::forgix::json
