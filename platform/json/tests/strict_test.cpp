#include "platform/json/strict.hpp"

#include <string>

#include <gtest/gtest.h>

#include "platform/json/fields.hpp"

namespace kelvo::platform::json {
namespace {

TEST(StrictJson, ReadsOneDocumentWithNestedValuesInOrder) {
  auto parsed = parse_strict(R"( {"a": [1, {"b": null}, "x", [true, 2.5]], "c": {"d": -3}} )");
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(*parsed, Json::parse(R"({"a": [1, {"b": null}, "x", [true, 2.5]], "c": {"d": -3}})"));
}

TEST(StrictJson, RefusesWhatALenientReaderAccepts) {
  struct Case {
    std::string text;
    std::string error_start;
  };
  const Case cases[] = {
      {R"({"a": 1, "a": 2})", "duplicate field `a`"},
      {R"({"outer": [{"k": 1, "k": 1}]})", "duplicate field `k`"},
      {R"({"a": 1} {"b": 2})", "syntax error while parsing value"},
      {R"({"a": 1} x)", "syntax error while parsing value"},
      {R"([1, 2)", "syntax error while parsing array"},
      {"", "syntax error while parsing value"},
      {"\xEF\xBB\xBF{\"a\": 1}", "byte-order mark before the JSON document"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_strict(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_TRUE(parsed.error().to_string().find(c.error_start) != std::string::npos)
        << c.text << " gave: " << parsed.error().to_string();
  }
}

TEST(StrictJson, EnforcesSizeAndDepthLimits) {
  EXPECT_TRUE(parse_strict("[[[1]]]", Limits(7, 3)));
  auto too_deep = parse_strict("[[[[1]]]]", Limits(100, 3));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().to_string(), "nesting deeper than 3 levels");
  auto too_big = parse_strict("[1, 2, 3]", Limits(8, 64));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().to_string(), "JSON document of 9 bytes exceeds the limit of 8 bytes");
}

TEST(StrictJson, NotesRepeatedMembersWhereAskedWithTheLaterValueKept) {
  struct Case {
    std::string text;
    Json document;
    std::vector<std::string> repeated;
  };
  const Case cases[] = {
      {R"({"a": 1, "a": 2})", {{"a", 2}}, {"/a"}},
      {R"({"o": {"k": 1, "k": {"x": 1}}, "o": [{"k": 0, "k~/": 1, "k~/": 2}], "z": 0})",
       {{"o", {{{"k", 0}, {"k~/", 2}}}}, {"z", 0}},
       {"/o/k", "/o", "/o/0/k~0~1"}},
      {R"([{"a": 1}, {"b": [1, {"c": 1, "c": 1}]}])", Json::parse(R"([{"a": 1}, {"b": [1, {"c": 1}]}])"),
       {"/1/b/1/c"}},
      {R"({"a": 1})", {{"a", 1}}, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_noting_repeats(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().to_string();
    EXPECT_EQ(parsed->document, c.document) << c.text;
    std::vector<std::string> repeated;
    for (const auto& pointer : parsed->repeated) repeated.push_back(pointer.to_string());
    EXPECT_EQ(repeated, c.repeated) << c.text;
  }
  // Everything else is refused as by parse_strict.
  for (const std::string_view text : {R"({"a": 1, "a": 2} x)", "[[1]]", "\xEF\xBB\xBF[]"}) {
    EXPECT_FALSE(parse_noting_repeats(text, Limits(100, 1))) << text;
  }
}

TEST(JsonFields, NamesTheMissingOrMistypedField) {
  const auto doc = *parse_strict(R"({"s": "v", "n": 1, "list": ["a", 2], "nothing": null})");
  EXPECT_EQ(*required_string(doc, "s"), "v");
  EXPECT_EQ(required_string(doc, "absent").error().to_string(), "missing field `absent`");
  EXPECT_EQ(required_string(doc, "n").error().to_string(), "invalid type for field `n`: expected a string");
  EXPECT_EQ(required_strings(doc, "list").error().to_string(),
            "invalid type for field `list`: expected a list of strings");
  EXPECT_TRUE(expect_optional_object(doc, "nothing"));
  EXPECT_TRUE(expect_optional_string(doc, "absent"));
  EXPECT_EQ(expect_optional_objects(doc, "s").error().to_string(),
            "invalid type for field `s`: expected a list of objects");
}

TEST(JsonFields, ReadsBooleansAndOptionalTexts) {
  const auto doc = *parse_strict(R"({"t": true, "s": "v", "n": 1, "nothing": null})");
  EXPECT_EQ(*required_bool(doc, "t"), true);
  EXPECT_EQ(required_bool(doc, "absent").error().to_string(), "missing field `absent`");
  EXPECT_EQ(required_bool(doc, "s").error().to_string(), "invalid type for field `s`: expected a boolean");
  EXPECT_EQ(*optional_string(doc, "s"), std::optional<std::string>("v"));
  EXPECT_EQ(*optional_string(doc, "nothing"), std::nullopt);
  EXPECT_EQ(*optional_string(doc, "absent"), std::nullopt);
  EXPECT_EQ(optional_string(doc, "n").error().to_string(), "invalid type for field `n`: expected a string");
}

}  // namespace
}  // namespace kelvo::platform::json
