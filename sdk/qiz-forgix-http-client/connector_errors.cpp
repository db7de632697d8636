/*
 * Translates a failure of the pooled HTTP client into the SDK's ConnectorError. The failure's kind
 * selects the error kind, and the client's own error is kept as the source, except for a connect
 * timeout whose length is known. The Adapter comes here both for a URL it cannot target and for an
 * exchange that failed.
 */
#include "sdk/qiz-forgix-http-client/connector_errors.hpp"

#include <string_view>

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime-api/http_timeout_error.hpp"

namespace qiz::forgix::http_client {

namespace {

namespace http = kelvo::platform::http;
using runtime_api::ConnectorError;
using runtime_api::ConnectorErrorKind;

constexpr std::string_view kCallLogTarget = "qiz_forgix_http_client::client::http";

ConnectorError with_kind(ConnectorErrorKind kind, types::BoxError source) {
  return ConnectorError(std::move(kind), std::move(source), runtime_api::ConnectionStatus{});
}

}  // namespace

ConnectorError to_connector_error(const http::Failure& failure, std::optional<types::Duration> connect_timeout,
                                  const kelvo::platform::log::Span& span) {
  auto source = types::box_error(failure.error);
  switch (failure.kind) {
    case http::FailureKind::ConnectTimeout:
      // With a connect_timeout of 3 s the source becomes an HttpTimeoutError naming 3 s; without
      // one there is no duration to name, so the client's error stays.
      return with_kind({ConnectorErrorKind::Timeout{}},
                       connect_timeout ? types::box_error(runtime_api::HttpTimeoutError(
                                             runtime_api::HttpTimeoutError::kConnect, *connect_timeout))
                                       : source);
    case http::FailureKind::Timeout:
      return with_kind({ConnectorErrorKind::Timeout{}}, source);
    case http::FailureKind::Refused:
    case http::FailureKind::RequestBody:
      return with_kind({ConnectorErrorKind::User{}}, source);
    case http::FailureKind::Connect:
    case http::FailureKind::Io:
      return with_kind({ConnectorErrorKind::Io{}}, source);
    case http::FailureKind::Incomplete:
      // The one case that attaches a retry kind to its error.
      return with_kind({ConnectorErrorKind::Other{runtime_api::RetryErrorKind::TransientError}}, source);
    // Breaks rather than returns, to reach the warning below and end as Other with no retry kind.
    case http::FailureKind::Protocol:
      break;
  }
  kelvo::platform::log::log_in(span, kelvo::platform::log::Level::Warn, kCallLogTarget, {},
                               "unrecognized HTTP client error; please report it if it should be retried: {}",
                               failure.error.to_string());
  return with_kind({ConnectorErrorKind::Other{std::nullopt}}, source);
}

}  // namespace qiz::forgix::http_client
