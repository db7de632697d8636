#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sdk/qiz-forgix-runtime-api/retry_classifier.hpp"

// The operation's judgement of a failed attempt, beside the client's
// status-code classifier.
namespace qiz::sdk::yrs::describe_mount_targets {

// Timeouts, unreadable responses and connector failures that say so.
class TransientErrorClassifier final : public forgix::runtime_api::RetryClassifier {
 public:
  std::string debug() const override { return "TransientErrorClassifier"; }
  forgix::runtime_api::RetryAction classify_retry(const forgix::runtime_api::InterceptorContext& context) const override;
  std::string_view name() const override { return "Retryable Forgix Errors"; }
  forgix::runtime_api::RetryClassifierPriority priority() const override {
    return forgix::runtime_api::RetryClassifierPriority::transient_error_classifier();
  }
};

// No error of this operation is modelled as retryable.
class ModeledAsRetryableClassifier final : public forgix::runtime_api::RetryClassifier {
 public:
  std::string debug() const override { return "ModeledAsRetryableClassifier"; }
  forgix::runtime_api::RetryAction classify_retry(const forgix::runtime_api::InterceptorContext&) const override {
    return forgix::runtime_api::RetryAction::no_action_indicated();
  }
  std::string_view name() const override { return "Errors Modeled As Retryable"; }
  forgix::runtime_api::RetryClassifierPriority priority() const override {
    return forgix::runtime_api::RetryClassifierPriority::modeled_as_retryable_classifier();
  }
};

// Throttling and transient error codes, with the service's retry-after hint.
class QizErrorCodeClassifier final : public forgix::runtime_api::RetryClassifier {
 public:
  QizErrorCodeClassifier();
  std::string debug() const override;
  forgix::runtime_api::RetryAction classify_retry(const forgix::runtime_api::InterceptorContext& context) const override;
  std::string_view name() const override { return "QIZ Error Code"; }
  forgix::runtime_api::RetryClassifierPriority priority() const override {
    return forgix::runtime_api::RetryClassifierPriority::custom(9);
  }

 private:
  std::vector<std::string_view> throttling_errors_;
  std::vector<std::string_view> transient_errors_;
};

// A signing failure while the clocks are more than four minutes apart: the
// next attempt is signed with the skew corrected.
class ServiceClockSkewClassifier final : public forgix::runtime_api::RetryClassifier {
 public:
  std::string debug() const override { return "ServiceClockSkewClassifier"; }
  forgix::runtime_api::RetryAction classify_retry(const forgix::runtime_api::InterceptorContext& context) const override;
  std::string_view name() const override { return "ServiceClockSkew"; }
  forgix::runtime_api::RetryClassifierPriority priority() const override {
    return forgix::runtime_api::RetryClassifierPriority::custom(1);
  }
};

}  // namespace qiz::sdk::yrs::describe_mount_targets
