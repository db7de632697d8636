#pragma once

#include <string>

#include "sdk/qiz-forgix-types/shared_handle.hpp"

namespace qiz::forgix::runtime_api {

// Classifies an attempt's outcome into a retry action.
class RetryClassifier {
 public:
  virtual ~RetryClassifier() = default;
  virtual std::string debug() const = 0;
};

using SharedRetryClassifier = types::SharedHandle<RetryClassifier, "SharedRetryClassifier">;

}  // namespace qiz::forgix::runtime_api
