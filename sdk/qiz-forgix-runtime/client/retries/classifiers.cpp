#include "sdk/qiz-forgix-runtime/client/retries/classifiers.hpp"

#include <string_view>
#include <variant>

#include "platform/log/logger.hpp"

namespace qiz::forgix::runtime::client::retries {

namespace {
constexpr std::string_view kClassifiersTarget = "qiz_forgix_runtime::client::retries::classifiers";
}  // namespace

runtime_api::RetryAction classify_attempt(std::span<const runtime_api::SharedRetryClassifier> classifiers,
                                          const runtime_api::InterceptorContext& context,
                                          const kelvo::platform::log::Span& span) {
  namespace log = kelvo::platform::log;
  using runtime_api::RetryAction;
  RetryAction result = RetryAction::no_action_indicated();
  for (const auto& classifier : classifiers) {
    RetryAction answer = classifier->classify_retry(context);
    if (std::holds_alternative<RetryAction::NoActionIndicated>(answer.verdict())) continue;
    if (log::log_enabled(log::Level::Trace, kClassifiersTarget)) {
      log::log_in(span, log::Level::Trace, kClassifiersTarget, {},
                  "Classifier '{}' set the result of classification to '{}'", classifier->name(), answer.to_string());
    }
    result = std::move(answer);
    if (std::holds_alternative<RetryAction::RetryForbidden>(result.verdict())) {
      log::log_in(span, log::Level::Trace, kClassifiersTarget, {},
                  "retry classification ending early because a `RetryAction::RetryForbidden` was emitted");
      break;
    }
  }
  return result;
}

}  // namespace qiz::forgix::runtime::client::retries
