#include "sdk/qiz-config/opms/client/retry_classifier.hpp"

namespace qiz::config::opms::client {

namespace runtime_api = qiz::forgix::runtime_api;

std::string OpmsResponseRetryClassifier::debug() const {
  return std::string("OpmsResponseRetryClassifier { retry_connect_timeouts: ") +
         (retry_connect_timeouts_ ? "true" : "false") + " }";
}

runtime_api::RetryAction OpmsResponseRetryClassifier::classify_retry(const runtime_api::InterceptorContext& context) const {
  constexpr runtime_api::RetryableError kServerError{runtime_api::RetryErrorKind::ServerError, std::nullopt};
  if (const runtime_api::HttpResponse* response = context.response()) {
    const bool retried = (response->status >= 500 && response->status <= 599) || response->status == 401;
    return retried ? runtime_api::RetryAction::retry_indicated(kServerError)
                   : runtime_api::RetryAction::no_action_indicated();
  }
  return retry_connect_timeouts_ ? runtime_api::RetryAction::retry_indicated(kServerError)
                                 : runtime_api::RetryAction::no_action_indicated();
}

}  // namespace qiz::config::opms::client
