#include "sdk/qiz-forgix-runtime/client/retries/http_status_code_classifier.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "sdk/qiz-forgix-runtime-api/interceptor_context.hpp"

namespace qiz::forgix::runtime::client::retries {

HttpStatusCodeClassifier::HttpStatusCodeClassifier() : retryable_status_codes_{500, 502, 503, 504} {}

std::string HttpStatusCodeClassifier::debug() const {
  return fmt::format("HttpStatusCodeClassifier {{ retryable_status_codes: {} }}", retryable_status_codes_);
}

runtime_api::RetryAction HttpStatusCodeClassifier::classify_retry(const runtime_api::InterceptorContext& context) const {
  using runtime_api::RetryAction;
  const auto* response = context.response();
  if (response == nullptr || std::ranges::find(retryable_status_codes_, response->status) == retryable_status_codes_.end()) {
    return RetryAction::no_action_indicated();
  }
  return RetryAction::retry_indicated({runtime_api::RetryErrorKind::TransientError, std::nullopt});
}

}  // namespace qiz::forgix::runtime::client::retries
