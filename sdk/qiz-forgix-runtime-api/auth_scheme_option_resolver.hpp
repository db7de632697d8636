#pragma once

#include <string>

#include "sdk/qiz-forgix-types/shared_handle.hpp"

namespace qiz::forgix::runtime_api {

// Chooses the auth schemes an operation may use, in order of preference.
class AuthSchemeOptionResolver {
 public:
  virtual ~AuthSchemeOptionResolver() = default;
  virtual std::string debug() const = 0;
};

using SharedAuthSchemeOptionResolver = types::SharedHandle<AuthSchemeOptionResolver, "SharedAuthSchemeOptionResolver">;

}  // namespace qiz::forgix::runtime_api
