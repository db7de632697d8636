#pragma once

#include <expected>
#include <string>
#include <variant>

#include "sdk/qiz-forgix-types/box_error.hpp"
#include "sdk/qiz-forgix-types/config_bag.hpp"
#include "sdk/qiz-forgix-types/duration.hpp"
#include "sdk/qiz-forgix-types/shared_handle.hpp"

namespace qiz::forgix::runtime_api {

class InterceptorContext;
class RuntimeComponents;

// A retry strategy's answer: attempt now, do not attempt, or attempt after a delay.
struct ShouldAttempt {
  struct Yes {};
  struct No {};
  struct YesAfterDelay {
    types::Duration delay;
  };
  std::variant<Yes, No, YesAfterDelay> answer;
};

using ShouldAttemptResult = std::expected<ShouldAttempt, types::BoxError>;

// Decides whether an operation makes its first attempt and each retry. Both
// questions may be asked many times per operation.
class RetryStrategy {
 public:
  virtual ~RetryStrategy() = default;
  virtual std::string debug() const = 0;
  virtual ShouldAttemptResult should_attempt_initial_request(const RuntimeComponents& components,
                                                             const types::ConfigBag& cfg) const = 0;
  // `context` holds the finished attempt's outcome.
  virtual ShouldAttemptResult should_attempt_retry(const InterceptorContext& context,
                                                   const RuntimeComponents& components,
                                                   const types::ConfigBag& cfg) const = 0;
};

using SharedRetryStrategy = types::SharedHandle<RetryStrategy, "SharedRetryStrategy">;

}  // namespace qiz::forgix::runtime_api
