#pragma once

#include <string>
#include <string_view>

#include "sdk/qiz-forgix-runtime-api/interceptor_context.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_action.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_classifier.hpp"

namespace qiz::config::opms::client {

// 5xx and 401 answers are retried as server errors; an attempt without an
// answer only when `retry_connect_timeouts` is set; nothing else.
class OpmsResponseRetryClassifier final : public qiz::forgix::runtime_api::RetryClassifier {
 public:
  explicit OpmsResponseRetryClassifier(bool retry_connect_timeouts = false)
      : retry_connect_timeouts_(retry_connect_timeouts) {}

  std::string debug() const override;
  std::string_view name() const override { return "OpmsResponseRetryClassifier"; }
  qiz::forgix::runtime_api::RetryAction classify_retry(
      const qiz::forgix::runtime_api::InterceptorContext& context) const override;

 private:
  bool retry_connect_timeouts_;
};

}  // namespace qiz::config::opms::client
