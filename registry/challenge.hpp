#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// HTTP authentication challenges (the WWW-Authenticate syntax of RFC 7235)
// and the Bearer challenge of the registry token handshake.
namespace kelvo::registry {

struct AuthChallenge {
  std::string scheme;                   // as written
  std::optional<std::string> token68;   // the one credential-like value, when written instead of parameters
  std::vector<std::pair<std::string, std::string>> parameters;  // in order, names as written, values unescaped
};

// Every challenge of a WWW-Authenticate value; nothing when any part of it
// breaks the syntax.
std::optional<std::vector<AuthChallenge>> parse_challenges(std::string_view value);

struct BearerChallenge {
  std::string realm;
  std::string service;  // empty when absent
  std::string scope;    // empty when absent
};

// The first challenge of scheme "Bearer" (any letter case) in a
// WWW-Authenticate value, when it has a realm. Parameter names are matched
// exactly and the last of a repeated name counts. A value that is not
// visible ASCII or does not parse has no challenge.
std::optional<BearerChallenge> bearer_challenge(std::string_view value);

}  // namespace kelvo::registry
