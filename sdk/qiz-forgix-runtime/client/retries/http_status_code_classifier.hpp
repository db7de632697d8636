#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/qiz-forgix-runtime-api/retry_classifier.hpp"

namespace qiz::forgix::runtime::client::retries {

// Marks responses with the given status codes as transient errors; leaves
// every other attempt, and one without a response, to the other classifiers.
class HttpStatusCodeClassifier final : public runtime_api::RetryClassifier {
 public:
  // 500, 502, 503 and 504.
  HttpStatusCodeClassifier();
  explicit HttpStatusCodeClassifier(std::vector<std::uint16_t> retryable_status_codes)
      : retryable_status_codes_(std::move(retryable_status_codes)) {}

  // RetryClassifier
  std::string debug() const override;
  runtime_api::RetryAction classify_retry(const runtime_api::InterceptorContext& context) const override;
  std::string_view name() const override { return "HTTP Status Code"; }
  runtime_api::RetryClassifierPriority priority() const override {
    return runtime_api::RetryClassifierPriority::http_status_code_classifier();
  }

 private:
  std::vector<std::uint16_t> retryable_status_codes_;
};

}  // namespace qiz::forgix::runtime::client::retries
