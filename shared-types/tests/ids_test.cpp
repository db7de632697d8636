/*
 * Runs sandbox and container ids through their parsers and compares the exact error text, which
 * fixes the order of the checks along with the wording. `parse_error` turns the result of either
 * id type into a string that is empty on success. The sandbox tests go on to the short id, the
 * first 12 bytes, and to how a recorded owner that is the same id is told apart from one that
 * merely shares those bytes.
 */
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared-types/container_id.hpp"
#include "shared-types/sandbox_id.hpp"

namespace kelvo::shared_types {
namespace {

// The display text of the error, or "" when the text is accepted.
template <class Id>
std::string parse_error(const std::string& text) {
  const auto id = Id::parse(text);
  return id ? std::string() : id.error().to_string();
}

TEST(SandboxId, ChecksCharactersBeforeLength) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Values that break two rules show which check runs first: "a b" is also too short, yet the
  // message names the blank. The 12-byte and 11-byte values mark the two sides of the length
  // limit.
  const Case cases[] = {
      {"abcdef012345", ""},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", ""},
      {"abcdef01234", "sandbox id must be at least 12 bytes (got 11)"},
      {"ab", "sandbox id must be at least 12 bytes (got 2)"},
      {"", "sandbox id must not be empty"},
      {"..", R"(sandbox id must not be '.' or '..': "..")"},
      {"a b", R"(sandbox id contains invalid character ' ' at offset 1: "a b")"},
      {"abcdef012345 ", R"(sandbox id contains invalid character ' ' at offset 12: "abcdef012345 ")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error<SandboxId>(c.text), c.error) << c.text;
  }
}

TEST(SandboxId, ShortIdIsTheFirstTwelveBytesAndTheFullIdStays) {
  const auto id = SandboxId::parse("0123456789abcdef");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->short_id(), "0123456789ab");
  EXPECT_EQ(id->full(), "0123456789abcdef");
  EXPECT_EQ(fmt::format("[{}]", *id), "[0123456789abcdef]");

  // At exactly 12 bytes the prefix is the whole id, the one length at which short and full id are
  // equal.
  const auto exact = SandboxId::parse("0123456789ab");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->short_id(), exact->full());
}

TEST(SandboxId, OwnerMatchTellsSameShortIdFromSameSandbox) {
  const auto id = SandboxId::parse("0123456789abcdef");
  ASSERT_TRUE(id);
  using Match = SandboxId::OwnerMatch;
  struct Case {
    std::string_view recorded;
    Match match;
  };
  // The short id here is "0123456789ab". A record must carry all 12 of those bytes at its front to
  // share it, so the 11-byte "0123456789a" is unrelated although the id begins with it.
  const Case cases[] = {
      {"0123456789abcdef", Match::Same},
      // Another sandbox whose id only starts the same way.
      {"0123456789abcdeg", Match::SharedShortId},
      {"0123456789abcdef0", Match::SharedShortId},
      // A record of only the short id cannot prove which sandbox wrote it.
      {"0123456789ab", Match::SharedShortId},
      {"0123456789a", Match::Unrelated},
      {"x123456789abcdef", Match::Unrelated},
      {"", Match::Unrelated},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(id->match_owner(c.recorded), c.match) << c.recorded;
  }
  // The same 12-byte record that was SharedShortId for the longer id is Same here, because
  // equality with the full id is tested before the prefix.
  const auto exact = SandboxId::parse("0123456789ab");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->match_owner("0123456789ab"), Match::Same);
}

TEST(ContainerId, AppliesTheWhitespaceRuleThenTheIdentifierRule) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The whitespace rule also refuses separators and "..", so "a/b" and ".." get its message and
  // never reach the identifier rule, which words ".." differently for a sandbox id. "abc:1" passes
  // the first rule and fails the second.
  const Case cases[] = {
      {"c", ""},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", ""},
      {"", "container_id must not be empty"},
      {" abc", R"(container_id has leading/trailing whitespace: " abc")"},
      // TAB passes the whitespace rule inside a value and fails the identifier rule.
      {"a\tb", R"(container_id contains invalid character '\t' at offset 1: "a\tb")"},
      {"a/b", "container_id contains path separator or traversal: a/b"},
      {"..", "container_id contains path separator or traversal: .."},
      {"abc:1", R"(container_id contains invalid character ':' at offset 3: "abc:1")"},
      {"abc\xC2\xA0", R"(container_id has leading/trailing whitespace: "abc\u{a0}")"},
      {"a\xC2\xA0"
       "b",
       "container_id contains non-ASCII or control characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error<ContainerId>(c.text), c.error) << testing::PrintToString(c.text);
  }
  const auto id = ContainerId::parse("web-1");
  ASSERT_TRUE(id);
  EXPECT_EQ(fmt::format("{}", *id), "web-1");
}

}  // namespace
}  // namespace kelvo::shared_types
