#pragma once

#include <string>

#include "sdk/qiz-forgix-types/shared_handle.hpp"

namespace qiz::forgix::runtime_api {

// Checks a client's or an operation's configuration before it runs.
class ConfigValidator {
 public:
  virtual ~ConfigValidator() = default;
  virtual std::string debug() const = 0;
};

using SharedConfigValidator = types::SharedHandle<ConfigValidator, "SharedConfigValidator">;

}  // namespace qiz::forgix::runtime_api
