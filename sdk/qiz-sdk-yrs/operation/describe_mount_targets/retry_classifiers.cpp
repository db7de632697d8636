/*
 * Decides whether a failed DescribeMountTargets attempt is worth another try. One classifier looks
 * at the kind of failure in transport or response handling, another at the service's error code, a
 * third at the code together with the measured clock skew. Each reads the attempt's outcome from
 * the interceptor context and answers with a retry of some kind or with "no action", which
 * expresses no opinion and does not forbid a retry.
 */
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/retry_classifiers.hpp"

#include <algorithm>
#include <cstdlib>

#include "sdk/qiz-forgix-runtime-api/interceptor_context.hpp"
#include "sdk/qiz-runtime/retry_after/retry_after_header.hpp"
#include "sdk/qiz-runtime/service_clock_skew/skew_values.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/describe_mount_targets_error.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {

namespace {

namespace runtime_api = forgix::runtime_api;
using runtime_api::RetryAction;
using runtime_api::RetryErrorKind;

// Codes are compared whole and with case: "SlowDown" matches, "slowdown" does not.
constexpr std::string_view kThrottlingErrors[] = {
    "Throttling",          "ThrottlingException",        "ThrottledException",
    "RequestThrottledException", "TooManyRequestsException", "ProvisionedThroughputExceededException",
    "TransactionInProgressException", "RequestLimitExceeded", "BandwidthLimitExceeded",
    "LimitExceededException", "RequestThrottled",       "SlowDown",
    "PriorRequestNotComplete", "VX9ThrottledException"};
constexpr std::string_view kTransientErrors[] = {"RequestTimeout", "RequestTimeoutException"};
// These codes alone prove nothing about clocks. AccessDeniedException, for one, also reports a
// plain lack of permission, which another attempt would not cure, so they count only together with
// a large skew.
constexpr std::string_view kClockSkewErrors[] = {"AuthFailure", "RequestTimeTooSkewed", "SignatureDoesNotMatch",
                                                 "AccessDeniedException", "InvalidSignatureException"};
constexpr std::int64_t kMaxToleratedSkewMillis = 240'000;

// Without a delay argument the action carries no wait time of its own.
RetryAction retry(RetryErrorKind kind, std::optional<forgix::types::Duration> delay = std::nullopt) {
  return RetryAction::retry_indicated({kind, delay});
}

// The operation's own error of the attempt, if that is how it failed.
const DescribeMountTargetsError* operation_error(const runtime_api::InterceptorContext& context) {
  // Null covers three cases alike: no outcome yet, success, and a failure that is not this
  // operation's own error. The returned pointer refers into the context and must not outlive it.
  const auto* outcome = context.output_or_error();
  if (!outcome || outcome->has_value()) return nullptr;
  const auto* operation = std::get_if<runtime_api::OrchestratorError::Operation>(&outcome->error().kind());
  return operation ? operation->err.downcast<DescribeMountTargetsError>() : nullptr;
}

bool listed(std::span<const std::string_view> codes, std::string_view code) {
  return std::ranges::find(codes, code) != codes.end();
}

// Gives ["RequestTimeout", "RequestTimeoutException"] for two codes and [] for none; the separator
// is left out while the text is still empty.
std::string quoted_list(std::span<const std::string_view> codes) {
  std::string text;
  for (auto code : codes) text += std::string(text.empty() ? "" : ", ") + "\"" + std::string(code) + "\"";
  return "[" + text + "]";
}

}  // namespace

RetryAction TransientErrorClassifier::classify_retry(const runtime_api::InterceptorContext& context) const {
  const auto* outcome = context.output_or_error();
  if (!outcome || outcome->has_value()) return RetryAction::no_action_indicated();
  // Decides by failure kind alone. An Operation error falls to the last branch here and is left to
  // the code-based classifiers.
  return std::visit(
      [](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, runtime_api::OrchestratorError::Response> ||
                      std::is_same_v<Kind, runtime_api::OrchestratorError::Timeout>) {
          return retry(RetryErrorKind::TransientError);
        } else if constexpr (std::is_same_v<Kind, runtime_api::OrchestratorError::Connector>) {
          // Connector failures are not all transient. Timeouts and I/O errors are retried, Other
          // only if it names a retry kind itself, and the rest get no action.
          const auto& connector = kind.source.kind().kind;
          if (std::holds_alternative<runtime_api::ConnectorErrorKind::Timeout>(connector) ||
              std::holds_alternative<runtime_api::ConnectorErrorKind::Io>(connector)) {
            return retry(RetryErrorKind::TransientError);
          }
          const auto* other = std::get_if<runtime_api::ConnectorErrorKind::Other>(&connector);
          if (other && other->retry_kind) return retry(*other->retry_kind);
          return RetryAction::no_action_indicated();
        } else {
          return RetryAction::no_action_indicated();
        }
      },
      outcome->error().kind());
}

// The vectors hold views of string literals, which live as long as the program, so nothing here
// can dangle.
QizErrorCodeClassifier::QizErrorCodeClassifier()
    : throttling_errors_(std::begin(kThrottlingErrors), std::end(kThrottlingErrors)),
      transient_errors_(std::begin(kTransientErrors), std::end(kTransientErrors)) {}

std::string QizErrorCodeClassifier::debug() const {
  return "QizErrorCodeClassifier { throttling_errors: " + quoted_list(throttling_errors_) +
         ", transient_errors: " + quoted_list(transient_errors_) + " }";
}

RetryAction QizErrorCodeClassifier::classify_retry(const runtime_api::InterceptorContext& context) const {
  const auto* error = operation_error(context);
  if (!error || !error->code()) return RetryAction::no_action_indicated();
  const auto hint = qiz::runtime::retry_after::retry_after_header(context);
  // Throttling is checked first and would win for a code in both lists. The hint goes along in
  // either case; without one the delay stays empty.
  if (listed(throttling_errors_, *error->code())) return retry(RetryErrorKind::ThrottlingError, hint);
  if (listed(transient_errors_, *error->code())) return retry(RetryErrorKind::TransientError, hint);
  return RetryAction::no_action_indicated();
}

RetryAction ServiceClockSkewClassifier::classify_retry(const runtime_api::InterceptorContext& context) const {
  const auto* response = context.response();
  const auto* skew =
      response ? response->extensions.get<qiz::runtime::service_clock_skew::ResponseClockSkew>() : nullptr;
  // The sign is dropped, so a clock running ahead counts like one running behind. The limit itself
  // is still tolerated: a skew of 240000 ms or -240000 ms gives no action, 240001 ms goes on to
  // the code check.
  if (!skew || std::llabs(skew->millis) <= kMaxToleratedSkewMillis) return RetryAction::no_action_indicated();
  const auto* error = operation_error(context);
  if (!error || !error->code() || !listed(kClockSkewErrors, *error->code())) return RetryAction::no_action_indicated();
  return retry(RetryErrorKind::ServerError);
}

}  // namespace qiz::sdk::yrs::describe_mount_targets
