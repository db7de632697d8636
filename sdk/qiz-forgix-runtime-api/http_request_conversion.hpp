#pragma once

#include <expected>

#include "platform/http/request.hpp"
#include "sdk/qiz-forgix-runtime-api/http_error.hpp"
#include "sdk/qiz-forgix-runtime-api/http_request.hpp"

namespace qiz::forgix::runtime_api {

// The SDK request for a request built for the program's HTTP client: its
// method, target, headers (checked by the SDK's header rules, in order) and
// body held in memory. The client's own per-request settings (timeout,
// connection capture) stay behind: the SDK sets its own. A GET with no
// headers and no body always converts.
std::expected<HttpRequest, HttpError> to_sdk_request(kelvo::platform::http::Request request);

}  // namespace qiz::forgix::runtime_api
