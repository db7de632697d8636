/*
 * Table-driven tests for the credential provider's duration reader, its image pattern matcher and
 * its choice of an auth key. Each test walks an array of cases and adds the input to the failure
 * text, so that a failing row can be told from its neighbours. The tests share no state, so their
 * order does not matter.
 */
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry/credential_provider/duration.hpp"
#include "registry/credential_provider/match.hpp"

namespace kelvo::registry::credential_provider {
namespace {

using namespace std::chrono_literals;

TEST(CredentialProviderDuration, ReadsGoDurationsAndRefusesTheRest) {
  // Expected when the number itself can be read but its nanoseconds do not fit: 1000000000h is
  // 3.6e21 ns, above the 64-bit maximum of about 1.8e19. The last row's 41-digit number is refused
  // instead.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* text;
    // Empty means the text must be refused, which differs from 0, the accepted result for "-10m".
    std::optional<std::uint64_t> nanos;
  };
  const Case cases[] = {
      {"1h30m", 5'400'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"2m3.5s", 123'500'000'000},
      {"300ms", 300'000'000},
      {"-10m", 0},
      {"-garbage", 0},
      {" 10m ", 600'000'000'000},
      {"0", 0},
      {"0s", 0},
      {"5\u00b5s", 5'000},
      {"5us", 5'000},
      {"7ns", 7},
      {"1.s", 1'000'000'000},
      {"0.0000000001s", 0},
      {"1.0000000019s", 1'000'000'001},
      {"1000000000h", kMax},
      {"5", std::nullopt},
      {"1h 30m", std::nullopt},
      {".5s", std::nullopt},
      {"5x", std::nullopt},
      {"00", std::nullopt},
      {"5\u00b5", std::nullopt},
      {"1.5.5s", std::nullopt},
      {"+5s", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"99999999999999999999999999999999999999999h", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_duration(c.text);
    if (!c.nanos) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      // ASSERT leaves the test here on failure; EXPECT would go on and dereference an empty
      // result.
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->count(), *c.nanos) << c.text;
    }
  }
}

TEST(CredentialProviderMatch, ProviderPatternsMatchHostLabelsWithTheirPorts) {
  struct Case {
    const char* pattern;
    const char* image;
    bool matches;
  };
  // A lone "*" stands for one whole label, and the port belongs to the last label: "a.b.*" takes
  // "c:5000", while the plain "c" in "*.b.c" does not equal it.
  const Case cases[] = {
      {"*.b.c", "a.b.c/x:1", true},
      {"*.b.c", "b.c/x:1", false},
      {"*.b.c", "z.a.b.c/x:1", false},
      {"*.b.c", "a.b.c:5000/x", false},
      {"a.b.*", "a.b.c:5000/x", true},
      {"A.B.c", "a.b.C/x", true},
      {"a*.b.c", "ab.b.c/x", false},
      // A pattern without a path keeps its port, which must then match.
      {"a.b.c:5000", "a.b.c:5000/x", true},
      {"a.b.c:5000", "a.b.c/x", false},
      {"a.b.c:5000/x", "a.b.c:5000/y@sha256:00", true},
      {"a.b.c/team", "a.b.c/other/app:latest", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider_pattern_matches(c.pattern, c.image), c.matches) << c.pattern << " for " << c.image;
  }
  EXPECT_EQ(parse_match_host("A.B.c:5000/team/app:latest"), "a.b.c:5000");
  EXPECT_EQ(parse_match_host("a.b.c/team/app@sha256:ab"), "a.b.c");
}

// A plugin's answer is keyed by image pattern: only the key that covers the
// image may give its credentials, the most specific one first.
TEST(CredentialProviderMatch, AuthKeysChooseTheMostSpecificKeyThatCoversTheImage) {
  struct Case {
    std::vector<std::string> keys;
    const char* image;
    std::optional<std::size_t> chosen;
  };
  // A key without a port covers an image with one, but not the reverse. Paths are compared by
  // whole components, so "team" does not cover "teamx".
  const Case cases[] = {
      {{"one.example.com", "two.example.com"}, "two.example.com/app:1", 1},
      {{"one.example.com"}, "two.example.com/app:1", std::nullopt},
      {{"*.example.com", "two.example.com"}, "two.example.com/app:1", 1},
      {{"two.example.com", "two.example.com/team"}, "two.example.com/team/app:1", 1},
      {{"two.example.com/team"}, "two.example.com/teamx/app:1", std::nullopt},
      {{"two.example.com:5000"}, "two.example.com/app:1", std::nullopt},
      {{"two.example.com"}, "two.example.com:5000/app:1", 0},
      {{"*.example.com"}, "a.b.example.com/app", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_auth_key(c.keys, c.image), c.chosen) << c.image;
  }
}

}  // namespace
}  // namespace kelvo::registry::credential_provider
