/*
 * Ties two hooks together through one capture: modify_before_transmit hands it to the request and
 * keeps it in the interceptor state, and read_after_deserialization loads it back and, if the
 * attempt is classified as a transient failure, poisons the connection found in it. The hooks need
 * that order, since the second finds nothing to poison without the first.
 */
#include "sdk/qiz-forgix-runtime/client/http/connection_poisoning/connection_poisoning_interceptor.hpp"

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime-api/call_span.hpp"
#include "sdk/qiz-forgix-runtime-api/connection_capture.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_config.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/classifiers.hpp"

namespace qiz::forgix::runtime::client::http::connection_poisoning {

namespace {

namespace log = kelvo::platform::log;

constexpr std::string_view kPoisoningTarget = "qiz_forgix_runtime::client::http::connection_poisoning";

// On without retry settings; off for long polling and when every connection
// is to be reused.
bool poisoning_enabled(const types::ConfigBag& cfg) {
  const auto* config = cfg.load<runtime_api::RetryConfig>();
  if (!config) return true;
  // Long polling is tested before the reconnect mode, so it turns poisoning off whatever the mode;
  // an unset flag counts as false.
  if (config->retry_spec && config->retry_spec->long_polling.value_or(false)) return false;
  return config->reconnect_mode == runtime_api::ReconnectMode::ReconnectOnTransientError;
}

// A transient error the server gave no delay for: the connection itself may
// be at fault. A throttled or delayed answer says nothing about it.
bool is_transient_failure(const runtime_api::RetryAction& action) {
  const auto* reason = action.retry_reason();
  // A transient error with a retry_after of 2 s gives false, and the same error without one gives
  // true. An action with no retry reason gives false too.
  return reason && reason->kind == runtime_api::RetryErrorKind::TransientError && !reason->retry_after;
}

}  // namespace

runtime_api::HookResult ConnectionPoisoningInterceptor::modify_before_transmit(runtime_api::RequestViewMut view,
                                                                               const Components&, Bag& cfg) const {
  const runtime_api::CaptureForgixConnection capture;
  view.request_mut().extensions.insert(capture);
  cfg.interceptor_state().store_put(capture);
  return {};
}

runtime_api::HookResult ConnectionPoisoningInterceptor::read_after_deserialization(runtime_api::ReadOutputView view,
                                                                                   const Components& components,
                                                                                   Bag& cfg) const {
  const bool enabled = poisoning_enabled(cfg);
  const auto* capture = cfg.load<runtime_api::CaptureForgixConnection>();
  const auto& classifiers = components.retry_classifiers();
  const log::Span& span = runtime_api::call_span(cfg);
  // `enabled` is tested first, so the classifiers are not run when poisoning is off.
  if (!enabled || !is_transient_failure(retries::classify_attempt(classifiers, view.context(), span))) return {};

  log::log_in(span, log::Level::Debug, kPoisoningTarget, {},
              "received a transient error, marking the connection for closure...");
  // A capture that was not stored and one that holds no connection end alike: an error record and
  // a normal return, so the hook itself does not fail the attempt.
  const auto connection = capture ? capture->get(span) : std::nullopt;
  if (!connection) {
    log::log_in(span, log::Level::Error, kPoisoningTarget, {},
                "unable to mark the connection for closure because no connection was found! The underlying HTTP "
                "connector never set a connection.");
    return {};
  }
  connection->poison(span);
  log::log_in(span, log::Level::Debug, kPoisoningTarget, {}, "the connection was marked for closure");
  return {};
}

}  // namespace qiz::forgix::runtime::client::http::connection_poisoning
