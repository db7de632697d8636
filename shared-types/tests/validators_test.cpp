/*
 * Feeds names and values to the validators and compares the full error text, so the order of the
 * checks and the way a value is shown are both fixed. Three of the validators share one signature
 * and run through `expect_cases` with a table each. The path wrapper and the digest check return
 * other types and have tests of their own. Several values break more than one rule on purpose, and
 * the expected message tells which rule has to win.
 */
#include "shared-types/validators.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kelvo::shared_types {
namespace {

using Validator = platform::Result<void> (*)(std::string_view, std::string_view);

// One validator call and its outcome; `name` is the label the message has to begin with.
struct Case {
  std::string_view name;
  std::string value;
  // Empty when the value is accepted.
  std::string error;
};

// Returns void because the fatal assertion needs that. Such a failure leaves this helper at once,
// so the rest of the table is skipped after a value that was wrongly accepted.
void expect_cases(Validator validate, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto result = validate(c.name, c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << testing::PrintToString(c.value) << ": " << result.error().to_string();
    } else {
      ASSERT_FALSE(result) << testing::PrintToString(c.value);
      EXPECT_EQ(result.error().to_string(), c.error) << testing::PrintToString(c.value);
      // The validator is where the error starts, so it wraps no earlier one.
      EXPECT_EQ(result.error().cause(), nullptr);
    }
  }
}

TEST(ValidateIdChars, AcceptsIdentifierCharactersAndNamesTheFirstOtherOne) {
  // Only "." and ".." are refused as a whole, so "..." passes. The offset counts bytes, but the
  // message shows the full character: C3 A9 after "ab" is reported as one character at offset 2,
  // and a lone FF as \xFF.
  expect_cases(
      validate_id_chars,
      {
          {"container_id", "AZaz09_+-.", ""},
          {"container_id", "...", ""},
          {"sandbox id", "", "sandbox id must not be empty"},
          {"sandbox id", "..", R"(sandbox id must not be '.' or '..': "..")"},
          {"sandbox_uid", ".", R"(sandbox_uid must not be '.' or '..': ".")"},
          {"container_id", "abc:1", R"(container_id contains invalid character ':' at offset 3: "abc:1")"},
          {"container_id", "a\tb", R"(container_id contains invalid character '\t' at offset 1: "a\tb")"},
          {"container_id", "it's", R"(container_id contains invalid character '\'' at offset 2: "it's")"},
          {"container_id", "ab\xC3\xA9",
           "container_id contains invalid character '\xC3\xA9' at offset 2: \"ab\xC3\xA9\""},
          {"container_id", "a\xC2\xA0", R"(container_id contains invalid character '\u{a0}' at offset 1: "a\u{a0}")"},
          {"container_id", "a\xFF", R"(container_id contains invalid character '\xFF' at offset 1: "a\xFF")"},
      });
}

TEST(ValidateIdChars, WalksLongValuesToTheEndWithoutTruncating) {
  // The one bad character follows 100000 good ones, so its zero-based offset is 100000, and the
  // message must still carry the entire value.
  const std::string long_id(100'000, 'a');
  EXPECT_TRUE(validate_id_chars("sandbox id", long_id));
  const auto result = validate_id_chars("sandbox id", long_id + "!");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "sandbox id contains invalid character '!' at offset 100000: \"" + long_id + "!\"");
}

TEST(ValidateNoWhitespace, RejectsSurroundingUnicodeSpaceThenControlsThenSeparators) {
  // A TAB at the end is reported as surrounding whitespace although it is a control character too,
  // since that check comes first. The separator message prints the value unquoted: the literal
  // "a\\b" holds a single backslash and the message shows just that one.
  expect_cases(
      validate_no_whitespace,
      {
          {"volume_name", "pvc-1", ""},
          // TAB is allowed inside.
          {"volume_name", "a\tb", ""},
          {"volume_name", "", "volume_name must not be empty"},
          {"container_id", " abc", R"(container_id has leading/trailing whitespace: " abc")"},
          {"container_id", "abc\t", R"(container_id has leading/trailing whitespace: "abc\t")"},
          {"container_id", "abc\xC2\xA0", R"(container_id has leading/trailing whitespace: "abc\u{a0}")"},
          {"container_id",
           "\xE2\x80\xA8"
           "abc",
           R"(container_id has leading/trailing whitespace: "\u{2028}abc")"},
          {"container_id", "abc\xE3\x80\x80", R"(container_id has leading/trailing whitespace: "abc\u{3000}")"},
          // Inside the value, non-breaking space is only non-ASCII; zero-width space is not white space.
          {"container_id",
           "a\xC2\xA0"
           "b",
           "container_id contains non-ASCII or control characters"},
          {"container_id",
           "\xE2\x80\x8B"
           "abc",
           "container_id contains non-ASCII or control characters"},
          {"container_id", "abc\x7F", "container_id contains non-ASCII or control characters"},
          {"container_id", "abc\xFF", "container_id contains non-ASCII or control characters"},
          {"sandbox_uid", "a/b", "sandbox_uid contains path separator or traversal: a/b"},
          {"sandbox_uid", "a\\b", "sandbox_uid contains path separator or traversal: a\\b"},
          {"sandbox_uid", "..", "sandbox_uid contains path separator or traversal: .."},
          {"sandbox_uid", ".", "sandbox_uid contains path separator or traversal: ."},
      });
}

TEST(ValidatePrintableAscii, WantsAnAbsolutePrintablePathWithoutDotDot) {
  // ".." counts only as a whole component, so "..b" and "c.." pass, and "." or a doubled slash is
  // no error. "/ ~" holds both ends of the printable range, 0x20 and 0x7E. A TAB is refused here,
  // unlike inside a value under validate_no_whitespace.
  expect_cases(
      validate_printable_ascii,
      {
          {"pod_root", "/a/./b", ""},
          {"pod_root", "/a//b", ""},
          {"pod_root", "/a/..b/c..", ""},
          {"pod_root", "/ ~", ""},
          {"pod_root", "", "pod_root must not be empty"},
          {"pod_root", "var/lib", R"(pod_root must be absolute: "var/lib")"},
          {"pod_root", "/a/../b", R"(pod_root contains path traversal: "/a/../b")"},
          {"pod_root", "/a/..", R"(pod_root contains path traversal: "/a/..")"},
          {"pod_root", "/a/b\t", R"(pod_root contains non-ASCII or control characters: "/a/b\t")"},
          {"snapshot path", "/caf\xC3\xA9", "snapshot path contains non-ASCII or control characters: \"/caf\xC3\xA9\""},
      });
}

TEST(ValidatedAbsolutePath, ReturnsThePathOrTheCheckError) {
  const auto ok = validated_absolute_path("exec_resources_root", "/var/lib/x");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::filesystem::path("/var/lib/x"));
  // The path is absolute and printable, so the ".." is the one rule it breaks.
  const auto bad = validated_absolute_path("exec_resources_root", "/var/../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), R"(exec_resources_root contains path traversal: "/var/../x")");
}

TEST(IsValidDigest, NeedsAKnownAlgorithmAndExactlyItsLengthOfLowerHex) {
  // 64 digits, two for each of the 32 bytes of a SHA-256 value; the longer digests below are put
  // together from it.
  const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct DigestCase {
    std::string value;
    bool valid;
  };
  // SHA-384 needs 96 digits, 64 + 32, and SHA-512 needs 128. `substr(1)` drops one digit, so
  // adding "A", "g" or ":" restores the length of 64 and leaves the character as the only mistake.
  // The sha1 value has the 40 digits proper to that algorithm and is still refused, because the
  // algorithm is not among the accepted ones.
  const DigestCase cases[] = {
      {"sha256:" + hex64, true},
      {"sha384:" + hex64 + hex64.substr(0, 32), true},
      {"sha512:" + hex64 + hex64, true},
      {"sha256:" + hex64.substr(1), false},
      {"sha256:" + hex64 + "0", false},
      {"sha256:" + hex64.substr(1) + "A", false},
      {"sha256:" + hex64.substr(1) + "g", false},
      {"sha256:" + hex64.substr(1) + ":", false},
      {"sha512:" + hex64, false},
      {"sha384:" + hex64, false},
      {"sha257:" + hex64, false},
      {"sha1:" + hex64.substr(0, 40), false},
      {"sha2566:" + hex64, false},
      {"sha256" + hex64, false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_digest(c.value), c.valid) << c.value;
  }
}

}  // namespace
}  // namespace kelvo::shared_types
