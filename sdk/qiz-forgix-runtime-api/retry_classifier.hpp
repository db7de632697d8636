#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/qiz-forgix-runtime-api/retry_action.hpp"
#include "sdk/qiz-forgix-types/shared_handle.hpp"

namespace qiz::forgix::runtime_api {

class InterceptorContext;

// Where a classifier runs among the others: lower values run first.
class RetryClassifierPriority {
 public:
  static RetryClassifierPriority http_status_code_classifier() { return RetryClassifierPriority(0); }
  static RetryClassifierPriority modeled_as_retryable_classifier() { return RetryClassifierPriority(10); }
  static RetryClassifierPriority transient_error_classifier() { return RetryClassifierPriority(20); }
  static RetryClassifierPriority custom(std::int8_t value) { return RetryClassifierPriority(value); }

  int value() const { return value_; }

 private:
  explicit RetryClassifierPriority(int value) : value_(value) {}
  int value_;
};

// Classifies an attempt's outcome into a retry action.
class RetryClassifier {
 public:
  virtual ~RetryClassifier() = default;
  virtual std::string debug() const = 0;
  // `context` holds the finished attempt's response and result.
  virtual RetryAction classify_retry(const InterceptorContext& context) const = 0;
  virtual std::string_view name() const = 0;
  virtual RetryClassifierPriority priority() const { return RetryClassifierPriority::http_status_code_classifier(); }
};

using SharedRetryClassifier = types::SharedHandle<RetryClassifier, "SharedRetryClassifier">;

}  // namespace qiz::forgix::runtime_api
