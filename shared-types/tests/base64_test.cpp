#include "shared-types/base64.hpp"

#include <gtest/gtest.h>

namespace kelvo::shared_types {
namespace {

// RFC 4648 section 10.
constexpr std::pair<std::string_view, std::string_view> kRfc4648Vectors[] = {
    {"", ""},
    {"Zg==", "f"},
    {"Zm8=", "fo"},
    {"Zm9v", "foo"},
    {"Zm9vYg==", "foob"},
    {"Zm9vYmE=", "fooba"},
    {"Zm9vYmFy", "foobar"},
    {"+/8=", "\xfb\xff"},
};

TEST(Base64, DecodesTheRfc4648Vectors) {
  for (const auto& [text, bytes] : kRfc4648Vectors) {
    const auto decoded = decode_base64_strict(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error().to_string();
    EXPECT_EQ(*decoded, bytes) << text;
  }
}

TEST(Base64, EncodesTheRfc4648Vectors) {
  for (const auto& [text, bytes] : kRfc4648Vectors) EXPECT_EQ(encode_base64(bytes), text);
}

TEST(Base64, RefusesEveryNonCanonicalText) {
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"Zg", "invalid input length 2"},
      {"Zm9vYg", "invalid input length 6"},
      {"Zm9v\n", "invalid input length 5"},
      {"Zm 9", "invalid byte 32, offset 2"},
      {"Zh==", "invalid last symbol 104, offset 1"},  // trailing bits 0001
      {"Zm9=", "invalid last symbol 57, offset 2"},
      {"Zg==Zm9v", "invalid byte 61, offset 2"},  // padding before the end
      {"Z===", "invalid byte 61, offset 1"},
      {"Zg=v", "invalid byte 61, offset 2"},
      {"====", "invalid byte 61, offset 0"},
      {"-_8=", "invalid byte 45, offset 0"},  // the URL alphabet
      {"Zm9v\xff\xff\xff\xff", "invalid byte 255, offset 4"},
  };
  for (const auto& [text, error] : refused) {
    const auto decoded = decode_base64_strict(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().to_string(), error) << text;
  }
}

}  // namespace
}  // namespace kelvo::shared_types
