#pragma once

#include <compare>
#include <string>

#include <fmt/format.h>

namespace qiz::forgix::runtime_api {

// The id of an auth scheme: the key of the auth-scheme and identity-resolver maps.
struct AuthSchemeId {
  std::string scheme_id;

  friend auto operator<=>(const AuthSchemeId&, const AuthSchemeId&) = default;
  friend std::string debug_text(const AuthSchemeId& id) {
    return fmt::format("AuthSchemeId {{ scheme_id: {:?} }}", id.scheme_id);
  }
};

}  // namespace qiz::forgix::runtime_api
