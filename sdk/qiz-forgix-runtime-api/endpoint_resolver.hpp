#pragma once

#include <string>

#include "sdk/qiz-forgix-types/shared_handle.hpp"

namespace qiz::forgix::runtime_api {

// Finds the endpoint an operation's request goes to.
class EndpointResolver {
 public:
  virtual ~EndpointResolver() = default;
  virtual std::string debug() const = 0;
};

using SharedEndpointResolver = types::SharedHandle<EndpointResolver, "SharedEndpointResolver">;

}  // namespace qiz::forgix::runtime_api
