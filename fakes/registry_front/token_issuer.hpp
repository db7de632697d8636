#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/registry_front/script.hpp"

namespace kelvo::fakes::registry_front {

inline constexpr std::string_view kTokenPath = "/token";

// The token endpoint: opaque tokens for scopes, anonymously or for a user's
// Basic credentials (GET), or for a refresh token (POST form); and the check
// of the tokens it issued.
class TokenIssuer {
 public:
  explicit TokenIssuer(const Script& script) : script_(script) {}

  scripted_http::Response answer(const scripted_http::Request& request);

  // Whether `authorization` is "Bearer" and a token issued for pulls of
  // `repository`; any issued token will do for an empty repository.
  bool authorizes(std::string_view authorization, std::string_view repository) const;

 private:
  const Script& script_;
  unsigned count_ = 0;
  std::map<std::string, std::vector<std::string>> scopes_;  // by token
};

}  // namespace kelvo::fakes::registry_front
