#pragma once

#include <optional>

#include "platform/http/failure.hpp"
#include "platform/log/span.hpp"
#include "sdk/qiz-forgix-runtime-api/connector_error.hpp"
#include "sdk/qiz-forgix-types/duration.hpp"

namespace qiz::forgix::http_client {

// The connector error of a failed exchange, by where it failed: timeouts are
// Timeout (a connect timeout of `connect_timeout` with an HttpTimeoutError
// source), a request refused before sending, or whose body failed, is User, connection and transport
// failures are Io, a head cut short is a transient Other, and anything else
// is Other with one warning, written into `span`, the call's. The connection
// status is always Unknown.
runtime_api::ConnectorError to_connector_error(const kelvo::platform::http::Failure& failure,
                                               std::optional<types::Duration> connect_timeout,
                                               const kelvo::platform::log::Span& span);

}  // namespace qiz::forgix::http_client
