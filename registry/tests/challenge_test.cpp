/*
 * Feeds tables of challenge texts and host pairs through parse_challenges, bearer_challenge and
 * token_host_allowed, one test for each. The two describe() overloads turn an optional result into
 * one line of text, so a refusal and a success are compared as plain strings and a failed row
 * prints both sides in readable form. The first test fixes the grammar, the second which Bearer
 * challenge is taken from a list that parses, and the third which realm host may issue tokens for
 * a registry. Rows are independent of each other, so a new rule needs only a new row.
 */
#include "registry/challenge.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "registry/client_settings.hpp"
#include "registry/token_host.hpp"

namespace kelvo::registry {
namespace {

// An empty optional becomes "syntax error", the same words the table uses for refusals. Otherwise
// each challenge gets its own brackets, so Basic realm="b", Bearer realm="r" gives "[Basic
// realm=<b>][Bearer realm=<r>]" and shows which challenge a parameter was attached to.
std::string describe(const std::optional<std::vector<AuthChallenge>>& challenges) {
  if (!challenges) return "syntax error";
  std::string text;
  for (const auto& challenge : *challenges) {
    text += fmt::format("[{}", challenge.scheme);
    if (challenge.token68) text += fmt::format(" token68={}", *challenge.token68);
    // Parameters are written in stored order with repeats kept, so the table also checks order and
    // duplicates. The angle brackets make an empty value visible as realm=<>.
    for (const auto& [name, value] : challenge.parameters) text += fmt::format(" {}=<{}>", name, value);
    text += "]";
  }
  return text;
}

struct SyntaxCase {
  std::string name;
  std::string value;
  std::string expected;  // the challenges as describe() writes them, or "syntax error"
};

// A comma separates both parameters and challenges, so the rows concentrate on that ambiguity.
// "Bearer realm=" reads as a token68 because = may end one, while "Bearer realm=, service=s" is
// refused. Empty list elements are skipped, but a list with nothing else in it is an error.
TEST(RegistryChallenge, ParsesChallengeListsAndRefusesBrokenSyntax) {
  const std::vector<SyntaxCase> cases{
      {"scheme alone", "Basic", "[Basic]"},
      {"quoted and token values", R"(Bearer realm="https://r.example/token",service=r.example)",
       "[Bearer realm=<https://r.example/token> service=<r.example>]"},
      {"escapes in a quoted string", R"(Bearer realm="a\"b\\c\d")", R"([Bearer realm=<a"b\cd>])"},
      {"commas inside a quoted string", R"(Bearer scope="repository:a:pull,push")",
       "[Bearer scope=<repository:a:pull,push>]"},
      {"blanks around = and commas", R"(Bearer realm = "r" ,  service= s)", "[Bearer realm=<r> service=<s>]"},
      {"two challenges", R"(Basic realm="b", Bearer realm="r",scope="s")", "[Basic realm=<b>][Bearer realm=<r> scope=<s>]"},
      {"token68 then another challenge", "Negotiate abc+/==, Bearer realm=r",
       "[Negotiate token68=abc+/==][Bearer realm=<r>]"},
      {"empty list elements", " ,Basic , ,Bearer realm=r,, ", "[Basic][Bearer realm=<r>]"},
      {"a repeated name kept twice", "Bearer realm=a, realm=b", "[Bearer realm=<a> realm=<b>]"},
      {"empty quoted value", R"(Bearer realm="")", "[Bearer realm=<>]"},
      {"empty", "", "syntax error"},
      {"only commas", " , ,", "syntax error"},
      {"unterminated quoted string", R"(Bearer realm="r)", "syntax error"},
      {"backslash at the end", R"(Bearer realm="r\)", "syntax error"},
      {"a name and = alone read as a token68", "Bearer realm=", "[Bearer token68=realm=]"},
      {"value missing before a comma", "Bearer realm=, service=s", "syntax error"},
      {"parameters without a comma", "Bearer realm=r service=s", "syntax error"},
      {"tab between scheme and parameters", "Bearer\trealm=r", "syntax error"},
      {"parameter after a token68", "Negotiate abc==, realm=r", "syntax error"},
      {"text after a quoted value", R"(Bearer realm="r"x)", "syntax error"},
      {"separator in a token value", "Bearer realm=a/b", "syntax error"},
      {"a parameter without a scheme", "realm=r", "syntax error"},
      {"control character in a quoted string", "Bearer realm=\"a\x01\"", "syntax error"},
  };
  for (const auto& row : cases) {
    // EXPECT lets the remaining rows run after a failure, and the streamed name and value tell
    // which row it was.
    EXPECT_EQ(describe(parse_challenges(row.value)), row.expected) << row.name << ": " << row.value;
  }
}

struct BearerCase {
  std::string name;
  std::string value;
  // Empty both when no usable Bearer challenge exists and when the text doesn't parse;
  // bearer_challenge doesn't tell the two apart.
  std::optional<BearerChallenge> expected;
};

// Both the result and the expected value pass through here, so BearerChallenge needs no equality
// operator or printer for the test. An absent service or scope is an empty string and prints as
// <>.
std::string describe(const std::optional<BearerChallenge>& challenge) {
  if (!challenge) return "no challenge";
  return fmt::format("realm=<{}> service=<{}> scope=<{}>", challenge->realm, challenge->service, challenge->scope);
}

// The scheme matches in any case but the parameter name only in lower case, and the last of a
// repeated name wins. The first Bearer challenge decides: if it has no realm, a later one isn't
// tried. Broken syntax after a good Bearer challenge still discards the whole text.
TEST(RegistryChallenge, TakesTheFirstBearerChallengeWithARealm) {
  const std::vector<BearerCase> cases{
      {"the registry's form",
       R"(Bearer realm="https://r.example/token",service="r.example",scope="repository:team/app:pull")",
       BearerChallenge{"https://r.example/token", "r.example", "repository:team/app:pull"}},
      {"realm alone", R"(Bearer realm="https://r/t")", BearerChallenge{"https://r/t", "", ""}},
      {"scheme in capitals", R"(BEARER realm="https://r/t")", BearerChallenge{"https://r/t", "", ""}},
      {"scheme in mixed case", R"(bEaReR realm="https://r/t")", BearerChallenge{"https://r/t", "", ""}},
      {"after a Basic challenge", R"(Basic realm="b", Bearer realm="https://r/t",service=s)",
       BearerChallenge{"https://r/t", "s", ""}},
      {"the last of a repeated name", R"(Bearer realm="https://a/t",realm="https://b/t")",
       BearerChallenge{"https://b/t", "", ""}},
      {"other parameters ignored", R"(Bearer error="invalid_token",realm="https://r/t")",
       BearerChallenge{"https://r/t", "", ""}},
      {"tab inside a quoted value", "Bearer realm=\"https://r/t\",scope=\"a\tb\"", BearerChallenge{"https://r/t", "", "a\tb"}},
      {"parameter name with a capital", R"(Bearer Realm="https://r/t")", std::nullopt},
      {"first Bearer has no realm, a later one does", R"(Bearer service=s, Bearer realm="https://r/t")", std::nullopt},
      {"Bearer with a token68", "Bearer abc==", std::nullopt},
      {"only Basic", R"(Basic realm="registry")", std::nullopt},
      {"broken syntax after the Bearer challenge", R"(Bearer realm="https://r/t", Basic realm=")", std::nullopt},
      {"a byte above tilde", "Bearer realm=\"https://r/t\xc3\xa9\"", std::nullopt},
      {"a control character outside quotes", "Bearer realm=\"https://r/t\"\x7f", std::nullopt},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(describe(bearer_challenge(row.value)), describe(row.expected)) << row.name << ": " << row.value;
  }
}

// The order of the two hosts matters: the registry comes first and the realm's host second, and a
// row with the default pair swapped expects false.
struct HostCase {
  std::string registry;
  std::string realm;
  bool allowed;
};

// Hosts match without regard to case, but the port counts, so r.example:5000 accepts neither
// r.example:5001 nor a bare r.example. A subdomain such as auth.r.example isn't the same host. The
// one exception pairs the default registry's API host with its token host, in that direction only,
// and docker.io itself doesn't qualify.
TEST(RegistryChallenge, AllowsTokensFromTheRegistryHostAndTheDefaultRegistrysTokenHost) {
  const std::vector<HostCase> cases{
      {"r.example", "r.example", true},
      {"r.example:5000", "R.Example:5000", true},
      {"r.example:5000", "r.example:5001", false},
      {"r.example:5000", "r.example", false},
      {"r.example", "auth.r.example", false},
      {std::string(kDefaultRegistryApiHost), std::string(kDefaultRegistryTokenHost), true},
      {"REGISTRY-1.docker.io", "Auth.Docker.IO", true},
      {std::string(kDefaultRegistryTokenHost), std::string(kDefaultRegistryApiHost), false},
      {"r.example", std::string(kDefaultRegistryTokenHost), false},
      {"docker.io", std::string(kDefaultRegistryTokenHost), false},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(token_host_allowed(row.registry, row.realm), row.allowed) << row.registry << " / " << row.realm;
  }
}

}  // namespace
}  // namespace kelvo::registry
