#pragma once

#include <string>

#include "sdk/qiz-forgix-types/shared_handle.hpp"

namespace qiz::forgix::runtime_api {

// Keeps resolved identities until they expire.
class IdentityCache {
 public:
  virtual ~IdentityCache() = default;
  virtual std::string debug() const = 0;
};

using SharedIdentityCache = types::SharedHandle<IdentityCache, "SharedIdentityCache">;

}  // namespace qiz::forgix::runtime_api
