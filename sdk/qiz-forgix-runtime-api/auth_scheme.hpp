#pragma once

#include <string>

#include "sdk/qiz-forgix-runtime-api/auth_scheme_id.hpp"
#include "sdk/qiz-forgix-types/shared_handle.hpp"

namespace qiz::forgix::runtime_api {

// An auth scheme: the identity it needs and the signer that uses it.
class AuthScheme {
 public:
  virtual ~AuthScheme() = default;
  virtual std::string debug() const = 0;
  virtual AuthSchemeId scheme_id() const = 0;
};

using SharedAuthScheme = types::SharedHandle<AuthScheme, "SharedAuthScheme">;

}  // namespace qiz::forgix::runtime_api
