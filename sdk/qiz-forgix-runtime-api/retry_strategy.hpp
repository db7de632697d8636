#pragma once

#include <string>
#include <variant>

#include "sdk/qiz-forgix-types/duration.hpp"
#include "sdk/qiz-forgix-types/shared_handle.hpp"

namespace qiz::forgix::runtime_api {

// A retry strategy's answer: attempt now, do not attempt, or attempt after a delay.
struct ShouldAttempt {
  struct Yes {};
  struct No {};
  struct YesAfterDelay {
    types::Duration delay;
  };
  std::variant<Yes, No, YesAfterDelay> answer;
};

// Decides whether an operation makes its first attempt and each retry.
class RetryStrategy {
 public:
  virtual ~RetryStrategy() = default;
  virtual std::string debug() const = 0;
};

using SharedRetryStrategy = types::SharedHandle<RetryStrategy, "SharedRetryStrategy">;

}  // namespace qiz::forgix::runtime_api
