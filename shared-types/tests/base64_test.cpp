/*
 * Checks base64 encoding and decoding against tables of text and bytes. The shared vectors run in
 * both directions, so each text is also the one spelling the encoder must produce. The strict
 * decoder then has to refuse other spellings with an exact message, and the last table does the
 * same with the settings passed in. Offsets in the messages count from zero in the encoded text,
 * and symbols appear as decimal byte values.
 */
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
    // The fatal form ends the test before `*decoded` reads a result that holds no value. The
    // streamed text is evaluated only on failure, so error() is not called on a success.
    ASSERT_TRUE(decoded) << text << ": " << decoded.error().to_string();
    EXPECT_EQ(*decoded, bytes) << text;
  }
}

TEST(Base64, EncodesTheRfc4648Vectors) {
  for (const auto& [text, bytes] : kRfc4648Vectors) EXPECT_EQ(encode_base64(bytes), text);
}

TEST(Base64, RefusesEveryNonCanonicalText) {
  // A wrong length is reported ahead of a wrong character: "Zm9v\n" is 5 bytes long and fails on
  // that, not on the newline at offset 4. In "Zm9=" the '9' stands for 61, binary 111101, and its
  // last two bits 01 belong to no byte, so the symbol is refused.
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

TEST(Base64, SettingsPickTheAlphabetPaddingAndTrailingBits) {
  // The final `true` accepts leftover bits. In "Zh==" the symbols are 25 and 33, binary 011001 and
  // 100001; the first eight bits give 0x66, 'f', and the remaining 0001 is dropped.
  constexpr Base64Settings kLoose{Base64Alphabet::kStandard, Base64Padding::kRequired, true};
  const struct {
    std::string_view text;
    Base64Settings settings;
    std::string_view result;  // the bytes, or the error
    bool decodes;
  } cases[] = {
      {"-_8", kBase64UrlUnpadded, "\xfb\xff", true},
      {"Zm9vYg", kBase64UrlUnpadded, "foob", true},
      {"Zm9vYmE", kBase64UrlUnpadded, "fooba", true},
      {"", kBase64UrlUnpadded, "", true},
      {"Zg==", kBase64UrlUnpadded, "invalid byte 61, offset 2", false},
      {"Zm9vY", kBase64UrlUnpadded, "invalid input length 5", false},
      {"+_8", kBase64UrlUnpadded, "invalid byte 43, offset 0", false},
      {"Zh", kBase64UrlUnpadded, "invalid last symbol 104, offset 1", false},
      {"Zh==", kLoose, "f", true},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_base64(c.text, c.settings);
    ASSERT_EQ(decoded.has_value(), c.decodes) << c.text;
    // One comparison serves both outcomes, as `result` holds either the bytes or the message; the
    // assertion above has already settled which of the two is present.
    EXPECT_EQ(decoded ? *decoded : decoded.error().to_string(), c.result) << c.text;
  }
}

}  // namespace
}  // namespace kelvo::shared_types
