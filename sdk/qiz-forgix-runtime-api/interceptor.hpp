#pragma once

#include <string>

#include "sdk/qiz-forgix-types/shared_handle.hpp"

namespace qiz::forgix::runtime_api {

// Hooks that run at fixed points of an operation.
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual std::string debug() const = 0;
};

using SharedInterceptor = types::SharedHandle<Interceptor, "SharedInterceptor">;

}  // namespace qiz::forgix::runtime_api
